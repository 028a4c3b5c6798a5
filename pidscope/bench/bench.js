'use strict';
// bench.js: calls per second of pidscope's info(), usage() and childPids() on this
// machine, next to the npm package pidusage asked about the same pid in the same run.
//
// Run from anywhere: node pidscope/bench/bench.js. PIDSCOPE_MODULE names the built module
// (default: the build-pidscope directory next to the checkout). pidusage comes from
// `npm ci` in pidscope/; without it its line says so and the rest still runs.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const modulePath =
  process.env.PIDSCOPE_MODULE ??
  path.resolve(__dirname, '../../build-pidscope/pidscope/pidscope.node');
const pidscope = require(modulePath);

let pidusage = null;
try {
  pidusage = require('pidusage');
} catch {}

const kRunMs = Number(process.env.BENCH_MS ?? 1000);

// measure calls `call` for about kRunMs after a short warm-up and gives calls per second.
async function measure(call) {
  for (let i = 0; i < 50; i++) await call();
  let calls = 0;
  const start = process.hrtime.bigint();
  const stop = start + BigInt(kRunMs) * 1_000_000n;
  let now = start;
  while (now < stop) {
    for (let i = 0; i < 16; i++) await call();
    calls += 16;
    now = process.hrtime.bigint();
  }
  const seconds = Number(now - start) / 1e9;
  return { calls, perSecond: calls / seconds, microseconds: (seconds * 1e6) / calls };
}

// sync wraps a synchronous call so that measure does not pay for a promise per call.
function sync(call) {
  return () => {
    call();
  };
}

async function main() {
  const pid = process.pid;
  const children = [spawn('sleep', ['60']), spawn('sleep', ['60'])];
  await Promise.all(children.map((c) => new Promise((resolve) => c.once('spawn', resolve))));
  const processes = fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).length;

  console.log(`pidscope benchmark: node ${process.version}, pid ${pid}, ${processes} processes`);
  console.log(`module: ${modulePath}`);
  console.log(`sample info(): ${JSON.stringify(pidscope.info(pid))}`);
  console.log(`sample usage(): ${JSON.stringify(pidscope.usage(pid))}`);
  console.log(`sample childPids(): ${JSON.stringify(pidscope.childPids(pid))}`);

  const rows = [
    ['pidscope info(pid)', sync(() => pidscope.info(pid))],
    ['pidscope usage(pid)', sync(() => pidscope.usage(pid))],
    ['pidscope info(pid) + usage(pid)', sync(() => (pidscope.info(pid), pidscope.usage(pid)))],
    ['pidscope childPids(pid)', sync(() => pidscope.childPids(pid))],
    ['pidscope timebase()', sync(() => pidscope.timebase())],
  ];
  if (pidusage) {
    const version = require('pidusage/package.json').version;
    console.log(`sample pidusage ${version}: ${JSON.stringify(await pidusage(pid))}`);
    rows.push([`pidusage ${version} (pid), awaited`, () => pidusage(pid)]);
  }

  console.log('');
  console.log(`${'call'.padEnd(40)}${'calls/s'.padStart(12)}${'us/call'.padStart(10)}`);
  for (const [name, call] of rows) {
    const { perSecond, microseconds } = await measure(call);
    console.log(
      `${name.padEnd(40)}${Math.round(perSecond).toString().padStart(12)}${microseconds.toFixed(1).padStart(10)}`,
    );
  }
  if (!pidusage) console.log('pidusage: not installed (run `npm ci` in pidscope/)');

  if (pidusage) pidusage.clear();
  for (const child of children) child.kill('SIGKILL');
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
