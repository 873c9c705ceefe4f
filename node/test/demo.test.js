'use strict';

// Runs the demo (npm start) on a small data set, with its output going to a pipe as in a log,
// and checks what a new user reads: the search breadth it uses, recall by breadth next to the
// library's default, progress as plain lines, and a time for every step.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const demo = path.resolve(__dirname, '..', '..', 'examples', 'demo.js');
const small = ['--count=3000', '--dim=16', '--queries=40', '--threads=2'];

function run(args) {
  return spawnSync(process.execPath, [demo, ...args], { encoding: 'utf8', timeout: 60000 });
}

// The rows of the recall-by-ef table: { ef, recall, notes }.
function recallTable(lines) {
  const header = lines.findIndex((text) => text.startsWith('    ef  recall@10'));
  assert.ok(header >= 0, `no recall table in:\n${lines.join('\n')}`);
  const rows = [];
  for (const text of lines.slice(header + 1)) {
    const match = /^ +(\d+) +(\d\.\d{4}) +(\d+)(?: {2}(.*))?$/.exec(text);
    if (!match) break;
    rows.push({ ef: Number(match[1]), recall: Number(match[2]), notes: match[4] ?? '' });
  }
  return rows;
}

describe('demo', () => {
  const cases = [
    { args: [], ef: 100 },
    { args: ['--ef=30'], ef: 30 },
    { args: ['--ef=10'], ef: 10 },
  ];
  for (const { args, ef } of cases) {
    it(`reports its breadth and recall by breadth (${args.join(' ') || 'default ef'})`, () => {
      const result = run([...small, ...args]);
      assert.equal(result.status, 0, `demo failed:\n${result.stdout}\n${result.stderr}`);
      assert.equal(result.stderr, '');
      assert.ok(!result.stdout.includes('\r'), 'a pipe gets plain lines, not a redrawn one');
      const lines = result.stdout.split('\n');

      assert.ok(lines.includes(`Querying 40 vectors with ef ${ef} (the search breadth; the ` +
        "library's default is 10, and it is not saved with an index)"), result.stdout);

      const rows = recallTable(lines);
      assert.deepEqual(rows.map((row) => row.ef),
        [...new Set([10, 20, 50, 100, 200, 400, ef])].sort((a, b) => a - b));
      for (const row of rows) {
        const notes = [];
        if (row.ef === 10) notes.push("the library's default");
        if (row.ef === ef) notes.push('this run (--ef)');
        assert.equal(row.notes, notes.join(', '), `notes of ef ${row.ef}`);
        assert.ok(row.recall >= 0 && row.recall <= 1, `recall ${row.recall}`);
      }
      // A small, easy set: a wide search finds nearly every true neighbour, which it cannot
      // when the exact scan or the recall count is wrong.
      assert.ok(rows[rows.length - 1].recall >= 0.9, `recall at ef 400: ${rows.at(-1).recall}`);
      // The query of the summary ran at --ef, so its recall is the table's at that ef.
      const atEf = rows.find((row) => row.ef === ef).recall.toFixed(4);
      assert.ok(lines.some((text) => text.startsWith('exact scan (JS)') &&
        text.endsWith(`recall@10 of the index: ${atEf} at ef ${ef}`)), result.stdout);

      // Progress of the exact scan as plain lines, ending with the whole count.
      const scanProgress = lines.filter((text) => /^ {2}\d+\/40 queries \(/.test(text));
      assert.ok(scanProgress.length >= 1 && scanProgress.length <= 4, scanProgress.join('\n'));
      assert.match(scanProgress.at(-1), /^ {2}40\/40 queries/);

      // Every step has a time that is not zero, the reloaded query included.
      const steps = ['prepare data', 'build', 'query (batch)', 'exact scan (JS)', 'save', 'load',
        'query reloaded'];
      for (const name of steps) {
        const text = lines.find((line) => line.startsWith(`${name} `));
        assert.ok(text !== undefined, `no step "${name}" in:\n${result.stdout}`);
        const time = /^ +(\d+\.\d+) (s|ms) {2}\S/.exec(text.slice(name.length));
        assert.ok(time && Number(time[1]) > 0, `time of "${name}": ${text}`);
      }
      assert.ok(lines.some((text) => text.startsWith('load ') &&
        text.endsWith('3000 elements, ef back at 10')), result.stdout);
      assert.ok(lines.some((text) => text.startsWith('query reloaded ') &&
        text.endsWith(`ef ${ef} set again: same neighbours as before saving`)), result.stdout);
      assert.equal(fs.existsSync(path.join(os.tmpdir(), `brontel-demo-${result.pid}.bin`)), false,
        'the saved index is removed');
    });
  }

  it('refuses bad options with a message and status 2', () => {
    const refused = [
      [['--ef=0'], 'demo: --ef needs a positive whole number'],
      [['--ef=1.5'], 'demo: --ef needs a positive whole number'],
      [['--storage=Float64'], 'demo: unknown storage type Float64'],
      [['--space=Manhattan'], 'demo: unknown space Manhattan'],
      [['--colour=red'], 'demo: unknown option --colour=red (see --help)'],
    ];
    for (const [args, message] of refused) {
      const result = run(args);
      assert.equal(result.status, 2, args.join(' '));
      assert.equal(result.stderr, `${message}\n`);
      assert.equal(result.stdout, '');
    }
  });
});
