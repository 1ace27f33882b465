// ML-KEM helper for the SSU2 oracle fixtures (uses @noble/post-quantum).
// stdin: {"params":512|768, "d":hex32, "z":hex32, "m":hex32}
// stdout: {"params", "ek", "dk", "ct", "ss", "ss_decaps"}
import { ml_kem512, ml_kem768 } from '@noble/post-quantum/ml-kem.js';
const hex = (u) => Buffer.from(u).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
let inp = '';
process.stdin.on('data', (c) => (inp += c));
process.stdin.on('end', () => {
  const q = JSON.parse(inp);
  const kem = { 512: ml_kem512, 768: ml_kem768 }[q.params];
  if (!kem) throw new Error('params must be 512 or 768');
  const seed = new Uint8Array([...unhex(q.d), ...unhex(q.z)]);
  const { publicKey, secretKey } = kem.keygen(seed);
  const { cipherText, sharedSecret } = kem.encapsulate(publicKey, unhex(q.m));
  const ss2 = kem.decapsulate(cipherText, secretKey);
  process.stdout.write(JSON.stringify({ params: q.params, ek: hex(publicKey), dk: hex(secretKey),
    ct: hex(cipherText), ss: hex(sharedSecret), ss_decaps: hex(ss2) }) + '\n');
});
