// Proof-of-work solver of the challenge page, run as a Web Worker so the page stays responsive.
//
// In:  {challenge, difficulty, key}
// Out: {progress: tries} now and then, then {nonce: "<nonce>:<signature>", tries}
//
// The answer is a decimal nonce such that SHA-256(challenge + nonce) starts with `difficulty` zero
// bits, signed with HMAC-SHA256 under the solver key (lower-case hex). SHA-256 is written out here
// because the browser's digest API is asynchronous and costs far more per call than the hash
// itself: a difficulty of 21 takes about two million tries.
'use strict';

const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);
const IV = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
            0x5be0cd19];

const W = new Int32Array(64);

// One compression of the 64-byte block at `off` into the state `h` (eight 32-bit words).
function compress(h, block, off) {
  for (let i = 0; i < 16; i++) {
    const j = off + i * 4;
    W[i] = (block[j] << 24) | (block[j + 1] << 16) | (block[j + 2] << 8) | block[j + 3];
  }
  for (let i = 16; i < 64; i++) {
    const a = W[i - 15], b = W[i - 2];
    const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
    const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
    W[i] = (W[i - 16] + s0 + W[i - 7] + s1) | 0;
  }
  let a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (let i = 0; i < 64; i++) {
    const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
    const t1 = (k + S1 + ((e & f) ^ (~e & g)) + K[i] + W[i]) | 0;
    const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
    const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
    k = g; g = f; f = e; e = (d + t1) | 0;
    d = c; c = b; b = a; a = (t1 + t2) | 0;
  }
  h[0] = (h[0] + a) | 0; h[1] = (h[1] + b) | 0; h[2] = (h[2] + c) | 0; h[3] = (h[3] + d) | 0;
  h[4] = (h[4] + e) | 0; h[5] = (h[5] + f) | 0; h[6] = (h[6] + g) | 0; h[7] = (h[7] + k) | 0;
}

// The message padded to whole blocks: a 1 bit, zeros, the length in bits (big-endian).
function pad(bytes) {
  const blocks = Math.ceil((bytes.length + 9) / 64);
  const out = new Uint8Array(blocks * 64);
  out.set(bytes);
  out[bytes.length] = 0x80;
  const bits = bytes.length * 8;
  const end = out.length;
  out[end - 5] = Math.floor(bits / 2 ** 32) & 0xff;
  out[end - 4] = (bits >>> 24) & 0xff;
  out[end - 3] = (bits >>> 16) & 0xff;
  out[end - 2] = (bits >>> 8) & 0xff;
  out[end - 1] = bits & 0xff;
  return out;
}

function sha256(bytes) {
  const h = new Int32Array(IV);
  const padded = pad(bytes);
  for (let off = 0; off < padded.length; off += 64) compress(h, padded, off);
  const out = new Uint8Array(32);
  for (let i = 0; i < 8; i++) {
    out[i * 4] = h[i] >>> 24; out[i * 4 + 1] = h[i] >>> 16;
    out[i * 4 + 2] = h[i] >>> 8; out[i * 4 + 3] = h[i];
  }
  return out;
}

function concat(a, b) {
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
}

function hex(bytes) {
  let s = '';
  for (const b of bytes) s += (b < 16 ? '0' : '') + b.toString(16);
  return s;
}

// RFC 2104 with a 64-byte block.
function hmacSha256Hex(key, message) {
  let k = key.length > 64 ? sha256(key) : key;
  const ipad = new Uint8Array(64).fill(0x36), opad = new Uint8Array(64).fill(0x5c);
  for (let i = 0; i < k.length; i++) { ipad[i] ^= k[i]; opad[i] ^= k[i]; }
  return hex(sha256(concat(opad, sha256(concat(ipad, message)))));
}

function leadingZeroBits(h, difficulty) {
  const full = Math.min(difficulty >>> 5, 8);
  for (let i = 0; i < full; i++) if (h[i] !== 0) return false;
  const rem = difficulty & 31;
  return rem === 0 || full >= 8 || (h[full] >>> (32 - rem)) === 0;
}

const PROGRESS_EVERY = 1 << 16;

// Tries nonces 0, 1, 2, ... The challenge and nonce fit one block while they stay under 56
// bytes; longer challenges take the general path.
function solve(challenge, difficulty, report) {
  const enc = new TextEncoder();
  const prefix = enc.encode(challenge);
  const h = new Int32Array(8);
  const block = new Uint8Array(64);
  block.set(prefix.subarray(0, 64));
  for (let n = 0; ; n++) {
    const digits = String(n);
    const len = prefix.length + digits.length;
    if (len <= 55) {
      for (let i = 0; i < digits.length; i++) block[prefix.length + i] = digits.charCodeAt(i);
      block.fill(0, len);
      block[len] = 0x80;
      block[62] = (len * 8) >>> 8;
      block[63] = (len * 8) & 0xff;
      h.set(IV);
      compress(h, block, 0);
    } else {
      const d = sha256(concat(prefix, enc.encode(digits)));
      for (let i = 0; i < 8; i++) {
        h[i] = (d[i * 4] << 24) | (d[i * 4 + 1] << 16) | (d[i * 4 + 2] << 8) | d[i * 4 + 3];
      }
    }
    if (leadingZeroBits(h, difficulty)) return {nonce: digits, tries: n + 1};
    if ((n + 1) % PROGRESS_EVERY === 0) report(n + 1);
  }
}

self.onmessage = (event) => {
  const {challenge, difficulty, key} = event.data;
  const found = solve(String(challenge), Number(difficulty) | 0, (tries) => {
    self.postMessage({progress: tries});
  });
  const enc = new TextEncoder();
  const signature = hmacSha256Hex(enc.encode(String(key)), enc.encode(found.nonce));
  self.postMessage({nonce: found.nonce + ':' + signature, tries: found.tries});
};
