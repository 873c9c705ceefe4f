'use strict';

// SVG charts of benchmark results, drawn with vega-lite and rendered by vega without a browser.
// Both are devDependencies: the library never loads this module. Output depends only on the
// data given, so the same figures give the same file.

const fs = require('fs');
const path = require('path');

// Storage types in a fixed order and colour, so that every chart reads the same way.
const STORAGE_ORDER = ['Float32', 'Float8', 'E4M3', 'Float16', 'BFloat16'];
const STORAGE_COLOURS = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e'];

const storageColour = {
  field: 'storage',
  type: 'nominal',
  title: 'storage',
  scale: { domain: STORAGE_ORDER, range: STORAGE_COLOURS },
  sort: STORAGE_ORDER,
};

// Renders a vega-lite chart description to an SVG string. vega and vega-lite are ES modules.
async function renderSvg(chart) {
  const [vega, vegaLite] = await Promise.all([import('vega'), import('vega-lite')]);
  const compiled = vegaLite.compile(chart).spec;
  const view = new vega.View(vega.parse(compiled), { renderer: 'none' });
  try {
    return await view.toSVG();
  } finally {
    view.finalize();
  }
}

async function writeChart(file, chart) {
  fs.mkdirSync(path.dirname(path.resolve(file)), { recursive: true });
  fs.writeFileSync(file, await renderSvg(chart));
}

// Recall against queries per second, one line per storage type through its ef values, one panel
// per kind of measurement. `points`: { storage, panel, ef, recall, qps }; `panels` orders them.
function recallQpsSpec(points, { title, subtitle, panels }) {
  return {
    $schema: 'https://vega.github.io/schema/vega-lite/v6.json',
    title: { text: title, subtitle },
    data: { values: points },
    facet: { column: { field: 'panel', type: 'nominal', title: null, sort: panels } },
    spec: {
      width: 330,
      height: 260,
      layer: [
        {
          mark: { type: 'line', point: { filled: true, size: 40 } },
          encoding: {
            x: {
              field: 'recall', type: 'quantitative', title: 'recall@10',
              scale: { zero: false, nice: false, padding: 12 },
            },
            y: {
              field: 'qps', type: 'quantitative', title: 'queries per second (log scale)',
              scale: { type: 'log', nice: false, padding: 12 }, axis: { format: '~s' },
            },
            color: storageColour,
            order: { field: 'ef', type: 'quantitative' },
          },
        },
        {
          mark: { type: 'text', dx: 0, dy: -9, fontSize: 9 },
          encoding: {
            x: { field: 'recall', type: 'quantitative' },
            y: { field: 'qps', type: 'quantitative', scale: { type: 'log' } },
            text: { field: 'ef', type: 'quantitative' },
            color: storageColour,
          },
        },
      ],
    },
    resolve: { scale: { y: 'independent' } },
    config: { view: { stroke: '#ccc' }, font: 'sans-serif' },
  };
}

function threadsLabel(threads) {
  return `${threads} thread${threads === 1 ? '' : 's'}`;
}

// Recall against ef, one line per storage type and build, one panel per number of dimensions.
// `rows`: { dimensions, storage, buildThreads, ef, recall }; one thread is drawn solid, more
// dashed.
function recallEfSpec(rows, { title, subtitle }) {
  const dimensions = [...new Set(rows.map((row) => row.dimensions))].sort((a, b) => a - b);
  const lowest = Math.min(...rows.map((row) => row.recall));
  const builds = [...new Set(rows.map((row) => row.buildThreads))].sort((a, b) => a - b)
    .map(threadsLabel);
  return {
    $schema: 'https://vega.github.io/schema/vega-lite/v6.json',
    title: { text: title, subtitle },
    data: {
      values: rows.map((row) => ({
        ...row,
        panel: `${row.dimensions} dimensions`,
        built: threadsLabel(row.buildThreads),
      })),
    },
    facet: {
      column: {
        field: 'panel', type: 'nominal', title: null,
        sort: dimensions.map((d) => `${d} dimensions`),
      },
    },
    spec: {
      width: 220,
      height: 240,
      encoding: {
        x: {
          field: 'ef', type: 'quantitative', title: 'ef (log scale)',
          scale: { type: 'log', base: 2, nice: false },
          axis: { values: [...new Set(rows.map((row) => row.ef))], format: 'd' },
        },
        y: {
          field: 'recall', type: 'quantitative', title: 'recall@10',
          scale: { domain: [Math.floor(lowest * 20) / 20, 1] },
        },
        color: storageColour,
      },
      layer: [
        {
          mark: { type: 'line', strokeWidth: 2 },
          encoding: {
            strokeDash: {
              field: 'built', type: 'nominal', title: 'built on',
              sort: builds, scale: { domain: builds, range: [[1, 0], [5, 3]] },
              legend: { symbolType: 'stroke', symbolStrokeWidth: 2, symbolSize: 300 },
            },
          },
        },
        { mark: { type: 'point', filled: true, size: 30 } },
      ],
    },
    config: { view: { stroke: '#ccc' }, font: 'sans-serif' },
  };
}

module.exports = { renderSvg, writeChart, recallQpsSpec, recallEfSpec };
