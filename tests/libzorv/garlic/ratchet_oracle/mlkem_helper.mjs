// Deterministic ML-KEM helper: reads a JSON list of operations on stdin and
// writes a JSON list of results on stdout. All randomness comes from inputs:
//   {"op":"keygen","type":5|6|7,"d":hex32,"z":hex32} -> {"ek":hex,"dk":hex}
//   {"op":"encaps","type":..,"ek":hex,"m":hex32}       -> {"ct":hex,"ss":hex}
//   {"op":"decaps","type":..,"dk":hex,"ct":hex}        -> {"ss":hex}
// Errors are reported per operation as {"error": "..."}.
// The first argument, when given, is the node_modules folder that holds the package (module
// imports do not search NODE_PATH); without it the package is looked up from this file.
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';

const where = process.argv[2]
  ? pathToFileURL(join(process.argv[2], '@noble', 'post-quantum', 'ml-kem.js')).href
  : '@noble/post-quantum/ml-kem.js';
const { ml_kem512, ml_kem768, ml_kem1024 } = await import(where);

const KEMS = { 5: ml_kem512, 6: ml_kem768, 7: ml_kem1024 };
const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const toHex = (b) => Buffer.from(b).toString('hex');

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (c) => { input += c; });
process.stdin.on('end', () => {
  const ops = JSON.parse(input);
  const out = ops.map((o) => {
    try {
      const kem = KEMS[o.type];
      if (!kem) throw new Error('unsupported type ' + o.type);
      if (o.op === 'keygen') {
        const seed = new Uint8Array(64);
        seed.set(fromHex(o.d), 0);
        seed.set(fromHex(o.z), 32);
        const { publicKey, secretKey } = kem.keygen(seed);
        return { ek: toHex(publicKey), dk: toHex(secretKey) };
      }
      if (o.op === 'encaps') {
        const { cipherText, sharedSecret } = kem.encapsulate(fromHex(o.ek), fromHex(o.m));
        return { ct: toHex(cipherText), ss: toHex(sharedSecret) };
      }
      if (o.op === 'decaps') {
        return { ss: toHex(kem.decapsulate(fromHex(o.ct), fromHex(o.dk))) };
      }
      throw new Error('unknown op ' + o.op);
    } catch (e) {
      return { error: String(e && e.message ? e.message : e) };
    }
  });
  process.stdout.write(JSON.stringify(out));
});
