// Drives the Node SAM client @diva.exchange/i2p-sam against two routers' SAM bridges.
//
//   node node_client.mjs MODULES CONFIG_JSON
//
// MODULES is the node_modules folder holding the client. CONFIG_JSON: {"a": {"host", "tcp",
// "udp"}, "b": {...}, "mode": "stream" | "datagrams", "bytes": N, "bytesBack": M,
// "forwardPort": P, "listen": [PA, PB, PA2, PB2], "seconds": S, "options": "..."}.
// stream: a forward on B's bridge to a local server here, a stream to it from A's bridge;
//   A sends `bytes` random bytes and B `bytesBack` (default: as many), both compared by
//   SHA-256; "streaming" is printed once the stream is open.
// datagrams: repliable, then raw datagrams from A to B and from B to A, each side listening
//   on its own UDP port; every datagram that arrives is compared with the one sent.
// Prints "result NAME ok|FAILED DETAIL" lines and "done"; exit status 0 when all held.
import crypto from 'node:crypto';
import net from 'node:net';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, configText] = process.argv.slice(2);
const cfg = JSON.parse(configText);
const sam = await import(pathToFileURL(path.join(modules, '@diva.exchange/i2p-sam/lib/index.js')).href);
const started = Date.now();
const left = () => cfg.seconds * 1000 - (Date.now() - started);
const failures = [];
const result = (name, ok, detail) => {
  console.log(`result ${name} ${ok ? 'ok' : 'FAILED'} ${detail}`);
  if (!ok) failures.push(name);
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const samOf = (r) => ({ host: r.host, portTCP: r.tcp, portUDP: r.udp, timeout: 120 });
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
const session = { options: cfg.options };

// Writes the buffer in pieces, waiting for the socket to drain.
async function writeAll(write, socket, buf) {
  for (let at = 0; at < buf.length; at += 65536) {
    if (!write(buf.subarray(at, at + 65536))) await new Promise((r) => socket.once('drain', r));
  }
}

// Repeats an attempt until it resolves or the time is up (a stream's first CONNECT may wait
// for the peer's lease set).
async function retry(what, attempt) {
  for (;;) {
    try {
      return await attempt();
    } catch (e) {
      console.log(`${what} failed: ${e.message}`);
      if (left() < 10000) throw e;
      await sleep(2000);
    }
  }
}

async function streams() {
  const back = cfg.bytesBack ?? cfg.bytes;
  const fromA = crypto.randomBytes(cfg.bytes), fromB = crypto.randomBytes(back);
  // the server behind B's forward: the peer's destination line, then data; it answers once the
  // first data came, so its bytes never meet the client's STREAM STATUS line
  let serverGot = [], serverLen = 0, peerLine = null, serverDone;
  const serverFinished = new Promise((r) => (serverDone = r));
  const server = net.createServer((c) => {
    let head = Buffer.alloc(0), answering = false;
    c.on('data', (d) => {
      if (peerLine === null) {
        head = Buffer.concat([head, d]);
        const nl = head.indexOf(10);
        if (nl < 0) return;
        peerLine = head.subarray(0, nl).toString();
        d = head.subarray(nl + 1);
      }
      serverGot.push(d);
      serverLen += d.length;
      if (!answering && serverLen > 0) {
        answering = true;
        writeAll((b) => c.write(b), c, fromB);
      }
      if (serverLen >= cfg.bytes) serverDone();
    });
    c.on('error', () => {});
  });
  await new Promise((r) => server.listen(cfg.forwardPort, '127.0.0.1', r));
  const forward = await sam.createForward({ sam: samOf(cfg.b), session, forward: { host: '127.0.0.1', port: cfg.forwardPort } });
  const client = await retry('connect', () =>
    sam.createStream({ sam: samOf(cfg.a), session, stream: { destination: forward.getPublicKey() } }));
  let clientGot = [], clientLen = 0, clientDone;
  const clientFinished = new Promise((r) => (clientDone = r));
  client.on('data', (d) => {
    clientGot.push(d);
    clientLen += d.length;
    if (clientLen >= back) clientDone();
  });
  console.log('streaming');
  const t0 = Date.now();
  await writeAll((b) => client.socketStream.write(b), client.socketStream, fromA);
  const timeout = sleep(Math.max(1000, left() - 5000)).then(() => 'timeout');
  const how = await Promise.race([Promise.all([clientFinished, serverFinished]), timeout]);
  const secs = (Date.now() - t0) / 1000;
  result('stream-a-to-b', how !== 'timeout' && sha(Buffer.concat(serverGot)) === sha(fromA),
    `${serverLen} of ${cfg.bytes} bytes`);
  result('stream-b-to-a', how !== 'timeout' && sha(Buffer.concat(clientGot)) === sha(fromB),
    `${clientLen} of ${back} bytes in ${secs.toFixed(1)} s`);
  result('stream-peer-line', peerLine === client.getPublicKey(), `${(peerLine || '').length} characters`);
  client.close();
  forward.close();
  server.close();
}

// One kind of datagram session on each bridge; messages both ways until `want` of each way
// arrived or its share of the time left is up.
async function datagrams(kind, create, want, share) {
  const [la, lb] = kind === 'raw' ? [cfg.listen[2], cfg.listen[3]] : [cfg.listen[0], cfg.listen[1]];
  const peers = {
    a: await create({ sam: samOf(cfg.a), session, listen: { address: '127.0.0.1', port: la } }),
    b: await create({ sam: samOf(cfg.b), session, listen: { address: '127.0.0.1', port: lb } }),
  };
  // the sending time counts from the sessions made (their tunnels take a while under load)
  const until = Date.now() + (left() - 5000) * share;
  const sent = { a: new Map(), b: new Map() }, got = { a: new Set(), b: new Set() };
  let bad = 0, wrongFrom = 0;
  for (const [to, from] of [['a', 'b'], ['b', 'a']]) {
    peers[to].on('data', (msg, fromDest) => {
      const index = msg.length >= 4 ? msg.readUInt32BE(0) : -1;
      const expected = sent[from].get(index);
      if (!expected || !expected.equals(msg)) bad++;
      else got[from].add(index);
      if (kind === 'repliable' && fromDest !== peers[from].getPublicKey()) wrongFrom++;
    });
  }
  for (let i = 0; (got.a.size < want || got.b.size < want) && Date.now() < until; i++) {
    for (const from of ['a', 'b']) {
      const msg = Buffer.concat([Buffer.alloc(4), crypto.randomBytes(1020)]);
      msg.writeUInt32BE(i, 0);
      sent[from].set(i, msg);
      peers[from].send(peers[from === 'a' ? 'b' : 'a'].getPublicKey(), msg);
    }
    await sleep(100);
  }
  await sleep(1000);
  for (const from of ['a', 'b']) {
    result(`${kind}-${from}-to-${from === 'a' ? 'b' : 'a'}`, got[from].size >= want,
      `${got[from].size} arrived of ${sent[from].size} sent`);
  }
  result(`${kind}-intact`, bad === 0 && wrongFrom === 0, `${bad} altered, ${wrongFrom} with another source`);
  peers.a.close();
  peers.b.close();
}

try {
  if (cfg.mode === 'stream') await streams();
  else {
    // the first kind waits for the lease sets: half the time, the rest for the second
    await datagrams('repliable', sam.createDatagram, 10, 0.5);
    await datagrams('raw', sam.createRaw, 10, 1);
  }
} catch (e) {
  result('error', false, e.stack || String(e));
}
console.log(failures.length ? `failed: ${failures.join(' ')}` : 'done');
process.exit(failures.length ? 1 : 0);
