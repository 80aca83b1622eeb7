// Writes the reference outputs of the three OCR models on fixed inputs, run by
// onnxruntime (npm onnxruntime-node, a test oracle only). Run once by hand:
//   npm install --ignore-scripts onnxruntime-node
//   node make_reference.js <models dir with package/assets> <out dir>
// Each <name>.json holds the input shape, the output shape, and every
// `step`-th output value (the whole output would be megabytes), and for
// sequence outputs each step's best class and score.
const ort = require('onnxruntime-node');
const fs = require('fs');
const path = require('path');

// Same formulas as engine_test.cpp's FillPattern: a smooth wave, or dark
// vertical bars on white that the recogniser reads as characters.
function pattern(kind, shape) {
  const [, , h, w] = shape;
  const n = shape.reduce((a, b) => a * b, 1);
  const x = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    if (kind === 'bars') {
      const col = i % w, row = Math.floor(i / w) % h;
      x[i] = row > 8 && row < 40 && col % 16 < 3 ? -1 : 1;
    } else {
      x[i] = Math.fround(0.9 * Math.sin(0.01 * i) + 0.6 * Math.cos(0.0037 * i + 1.0));
    }
  }
  return x;
}

const cases = [
  {name: 'det', file: 'ch_PP-OCRv4_det_infer.onnx', shape: [1, 3, 96, 128]},
  {name: 'rec', file: 'ch_PP-OCRv4_rec_infer.onnx', shape: [1, 3, 48, 160]},
  {name: 'rec_bars', file: 'ch_PP-OCRv4_rec_infer.onnx', shape: [1, 3, 48, 160], pattern: 'bars'},
  {name: 'orient', file: 'ch_ppocr_mobile_v2.0_cls_infer.onnx', shape: [1, 3, 48, 192]},
];

(async () => {
  const [models, out] = process.argv.slice(2);
  for (const c of cases) {
    const session = await ort.InferenceSession.create(path.join(models, 'package/assets', c.file));
    const kind = c.pattern || 'wave';
    const feeds = {[session.inputNames[0]]: new ort.Tensor('float32', pattern(kind, c.shape), c.shape)};
    const result = await session.run(feeds);
    const y = result[session.outputNames[0]];
    const step = Math.max(1, Math.floor(y.data.length / 3000));
    const values = [];
    for (let i = 0; i < y.data.length; i += step) values.push(Number(y.data[i].toPrecision(7)));
    // Per-step best class and its score: the sampled softmax values are mostly near 0.
    const best = [], top = [];
    if (y.dims.length === 3) {
      const k = y.dims[2];
      for (let t = 0; t * k < y.data.length; t++) {
        let b = 0;
        for (let j = 1; j < k; j++) if (y.data[t * k + j] > y.data[t * k + b]) b = j;
        best.push(b);
        top.push(Number(y.data[t * k + b].toPrecision(7)));
      }
    }
    const doc = {model: c.file, pattern: kind, input_shape: c.shape, output_shape: y.dims, step, values, best, top};
    fs.writeFileSync(path.join(out, c.name + '.json'), JSON.stringify(doc) + '\n');
    console.log(c.name, y.dims, 'values', values.length);
  }
})();
