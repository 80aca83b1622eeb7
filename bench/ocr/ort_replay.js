// Runs onnxruntime (npm onnxruntime-node) on the network inputs ocr_bench
// dumped, converted the way the quessa engine converts them (height, width,
// channel to channels first, per-channel scale and bias, bilinear resize to
// the model's height). Prints per picture: name, network ms (best of runs).
// Usage: node ort_replay.js MODEL_DIR DUMP_DIR THREADS RUNS PICTURE_NAME...
const ort = require('onnxruntime-node');
const fs = require('fs');
const path = require('path');

const files = {detection: 'det.model', recognition: 'rec.model', orient: 'orient.model'};

function convert(raw, h, w, scale, bias, modelHeight) {
  const plane = h * w;
  const chw = new Float32Array(3 * plane);
  for (let c = 0; c < 3; c++) {
    for (let k = 0; k < plane; k++) chw[c * plane + k] = raw[k * 3 + c] * scale[c] + bias[c];
  }
  if (!modelHeight || modelHeight === h) return {data: chw, dims: [1, 3, h, w]};
  const oh = modelHeight, ow = Math.max(1, Math.round(w * oh / h));
  const out = new Float32Array(3 * oh * ow);
  const fy = h / oh, fx = w / ow;
  for (let c = 0; c < 3; c++) {
    const src = chw.subarray(c * plane, (c + 1) * plane);
    for (let y = 0; y < oh; y++) {
      const sy = Math.max((y + 0.5) * fy - 0.5, 0);
      const y0 = Math.min(Math.floor(sy), h - 1), y1 = Math.min(y0 + 1, h - 1), wy = sy - y0;
      for (let x = 0; x < ow; x++) {
        const sx = Math.max((x + 0.5) * fx - 0.5, 0);
        const x0 = Math.min(Math.floor(sx), w - 1), x1 = Math.min(x0 + 1, w - 1), wx = sx - x0;
        const top = src[y0 * w + x0] + (src[y0 * w + x1] - src[y0 * w + x0]) * wx;
        const bot = src[y1 * w + x0] + (src[y1 * w + x1] - src[y1 * w + x0]) * wx;
        out[c * oh * ow + y * ow + x] = top + (bot - top) * wy;
      }
    }
  }
  return {data: out, dims: [1, 3, oh, ow]};
}

(async () => {
  const [models, dump, threads, runs, ...pictures] = process.argv.slice(2);
  const options = {intraOpNumThreads: Number(threads), interOpNumThreads: 1};
  const sessions = {};
  for (const [name, file] of Object.entries(files)) {
    sessions[name] = await ort.InferenceSession.create(path.join(models, file), options);
  }
  for (const picture of pictures) {
    const calls = fs.readFileSync(path.join(dump, picture + '.calls'), 'utf8').trim().split('\n').map((line) => {
      const f = line.split(' ');
      const raw = new Float32Array(fs.readFileSync(path.join(dump, f[10])).buffer.slice(0));
      return {model: f[0], h: +f[1], w: +f[2], scale: f.slice(3, 6).map(Number), bias: f.slice(6, 9).map(Number),
              modelHeight: +f[9], raw};
    });
    let best = Infinity;
    for (let r = 0; r < Number(runs); r++) {
      const t0 = process.hrtime.bigint();
      for (const c of calls) {
        const {data, dims} = convert(c.raw, c.h, c.w, c.scale, c.bias, c.modelHeight);
        const s = sessions[c.model];
        await s.run({[s.inputNames[0]]: new ort.Tensor('float32', data, dims)});
      }
      best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
    }
    console.log(picture, best.toFixed(1));
  }
})();
