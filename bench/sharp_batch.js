// The sharp side of bench/pelloquin_sharp_bench.sh: converts files with sharp
// (libvips), a fixed number of files at a time, and prints the seconds.
//   node sharp_batch.js FORMAT SCALE JOBS OUTDIR FILE...
// FORMAT   jpeg:Q       .jpeg({ quality: Q })  (sharp's default encoder: libjpeg-turbo
//                       API on mozjpeg, optimised Huffman tables, baseline)
//          mozjpeg:Q    .jpeg({ quality: Q, mozjpeg: true })  (trellis quantisation,
//                       mozjpeg's tables, progressive scans)
//          png          .png()  (sharp's default: zlib level 6, no row filters)
//          png-filter:L .png({ compressionLevel: L, adaptiveFiltering: true })
//          gif          .gif()  (cgif with libimagequant, its default dithering)
// SCALE    0.5 halves (width and height rounded down, as the engine does), 1
//          leaves the size; animated GIFs are read with all their frames.
// Each output is OUTDIR/<input name without extension>.<jpg|png|gif>, without
// metadata (sharp's default). Needs NODE_PATH to hold sharp.
'use strict';
const sharp = require('sharp');
const path = require('path');

const [format, scaleText, jobsText, outDir, ...files] = process.argv.slice(2);
const scale = Number(scaleText);
const jobs = Number(jobsText);
if (!format || !(scale > 0) || !(jobs >= 1) || !outDir || files.length === 0) {
  console.error('usage: node sharp_batch.js FORMAT SCALE JOBS OUTDIR FILE...');
  process.exit(2);
}
const [kind, arg] = format.split(':');
const encoders = {
  jpeg: (img) => img.jpeg({ quality: Number(arg) }),
  mozjpeg: (img) => img.jpeg({ quality: Number(arg), mozjpeg: true }),
  png: (img) => img.png(),
  'png-filter': (img) => img.png({ compressionLevel: Number(arg), adaptiveFiltering: true }),
  gif: (img) => img.gif(),
};
const extensions = { jpeg: '.jpg', mozjpeg: '.jpg', png: '.png', 'png-filter': '.png', gif: '.gif' };
if (!encoders[kind]) {
  console.error(`sharp_batch: unknown format ${format}`);
  process.exit(2);
}

async function convert(file) {
  const animated = path.extname(file).toLowerCase() === '.gif';
  const input = () => sharp(file, animated ? { animated: true } : {});
  let img = input();
  if (scale !== 1) {
    const meta = await input().metadata();
    const frameHeight = meta.pageHeight || meta.height;
    img = img.resize({
      width: Math.max(1, Math.floor(meta.width * scale)),
      height: Math.max(1, Math.floor(frameHeight * scale)),
      fit: 'fill',
    });
  }
  const out = path.join(outDir, path.basename(file, path.extname(file)) + extensions[kind]);
  await encoders[kind](img).toFile(out);
}

(async () => {
  const start = process.hrtime.bigint();
  let next = 0, failed = 0;
  async function worker() {
    while (next < files.length) {
      const file = files[next++];
      try {
        await convert(file);
      } catch (e) {
        failed++;
        console.error(`sharp_batch: ${file}: ${e.message}`);
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(jobs, files.length) }, worker));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(`sharp_batch: ${files.length} files, ${failed} failed, ${seconds.toFixed(3)} s, ${jobs} at a time`);
  process.exit(failed ? 1 : 0);
})();
