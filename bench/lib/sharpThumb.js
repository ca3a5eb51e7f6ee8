// SPDX-License-Identifier: GPL-3.0-or-later
// The sharp peer: thumbnails of the files named on the command line into OUT_DIR as
// NAME.sharp.png, contained in a 100x100 box on a transparent background, palette PNG at
// compression level 9. Runs as many at once as libuv has threads (UV_THREADPOOL_SIZE).
//   node sharpThumb.js OUT_DIR FILE...
// or, with "-" as the only file, the files listed one per line on standard input.
'use strict';
const path = require('path');
const fs = require('fs');
const {createRequire} = require('module');

const sharp = createRequire(path.join(__dirname, '..', '.node', 'package.json'))('sharp');

async function thumbnail(file, outDir) {
  await sharp(file)
      .resize(100, 100, {fit: 'contain', background: {r: 0, g: 0, b: 0, alpha: 0}})
      .png({palette: true, compressionLevel: 9})
      .toFile(path.join(outDir, path.basename(file) + '.sharp.png'));
}

async function main() {
  const [outDir, ...named] = process.argv.slice(2);
  const files = named.length === 1 && named[0] === '-' ?
      fs.readFileSync(0, 'utf8').split('\n').filter((line) => line) :
      named;
  const atOnce = Number(process.env.UV_THREADPOOL_SIZE || 4);
  let next = 0;
  async function worker() {
    while (next < files.length) await thumbnail(files[next++], outDir);
  }
  await Promise.all(Array.from({length: Math.min(atOnce, files.length)}, worker));
}

main().catch((error) => {
  console.error(String(error));
  process.exit(1);
});
