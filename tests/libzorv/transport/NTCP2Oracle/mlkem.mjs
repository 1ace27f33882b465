// ML-KEM helper for ntcp2_oracle.py.
//
// Reads one JSON array of operations from standard input and prints one JSON
// array of results (same order) on standard output.  All byte strings are hex.
//
//   {"op":"keygen", "type":5|6|7, "d":<32 bytes>, "z":<32 bytes>}
//        -> {"ek":..., "dk":...}           FIPS 203 ML-KEM.KeyGen_internal(d, z)
//   {"op":"encaps", "type":..., "ek":..., "m":<32 bytes>}
//        -> {"ct":..., "ss":...}           FIPS 203 ML-KEM.Encaps_internal(ek, m)
//   {"op":"decaps", "type":..., "dk":..., "ct":...}
//        -> {"ss":...}                     FIPS 203 ML-KEM.Decaps
//
// The NTCP2 crypto types map to parameter sets: 5 ML-KEM-512, 6 ML-KEM-768,
// 7 ML-KEM-1024.  An operation that fails yields {"error": text}.
// The first argument, when given, is the node_modules folder that holds the package (module
// imports do not search NODE_PATH); without it the package is looked up from this file.
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';

const where = process.argv[2]
  ? pathToFileURL(join(process.argv[2], '@noble', 'post-quantum', 'ml-kem.js')).href
  : '@noble/post-quantum/ml-kem.js';
const { ml_kem512, ml_kem768, ml_kem1024 } = await import(where);

const KEMS = { 5: ml_kem512, 6: ml_kem768, 7: ml_kem1024 };

function unhex(s) {
  if (typeof s !== 'string' || s.length % 2 !== 0 || /[^0-9a-fA-F]/.test(s))
    throw new Error('bad hex');
  return Uint8Array.from(Buffer.from(s, 'hex'));
}
const hex = (b) => Buffer.from(b).toString('hex');

function run(op) {
  const kem = KEMS[op.type];
  if (!kem) throw new Error('unsupported crypto type ' + op.type);
  switch (op.op) {
    case 'keygen': {
      const d = unhex(op.d), z = unhex(op.z);
      if (d.length !== 32 || z.length !== 32) throw new Error('d and z must be 32 bytes');
      const seed = new Uint8Array(64);
      seed.set(d, 0);
      seed.set(z, 32);
      const { publicKey, secretKey } = kem.keygen(seed);
      return { ek: hex(publicKey), dk: hex(secretKey) };
    }
    case 'encaps': {
      const m = unhex(op.m);
      if (m.length !== 32) throw new Error('m must be 32 bytes');
      const { cipherText, sharedSecret } = kem.encapsulate(unhex(op.ek), m);
      return { ct: hex(cipherText), ss: hex(sharedSecret) };
    }
    case 'decaps': {
      const ss = kem.decapsulate(unhex(op.ct), unhex(op.dk));
      return { ss: hex(ss) };
    }
    default:
      throw new Error('unknown op ' + op.op);
  }
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (c) => { input += c; });
process.stdin.on('end', () => {
  const ops = JSON.parse(input);
  const out = ops.map((op) => {
    try { return run(op); } catch (e) { return { error: String(e && e.message ? e.message : e) }; }
  });
  process.stdout.write(JSON.stringify(out) + '\n');
});
