// ES module entry. It re-exports the CommonJS entry, so `import` and `require` share one loaded
// addon and one `Index` class (instanceof holds across both).
import brontel from './index.js';

export const { Index, IdSet, Space, StorageDataType } = brontel;
export default brontel;
