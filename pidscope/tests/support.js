'use strict';
// support.js: loads the built module and gives the suites small process helpers.
//
// PIDSCOPE_MODULE names the module file (CTest sets it); without it the default build
// directory next to the checkout is used. The /proc readers here are the tests' own
// oracle, written independently of the module's parsing.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const modulePath =
  process.env.PIDSCOPE_MODULE ??
  path.resolve(__dirname, '../../build-pidscope/pidscope/pidscope.node');
const pidscope = require(modulePath);

// procStat returns the fields of /proc/<pid>/stat after the command name, numbered as
// proc(5) numbers them (fields[3] is the state), or null when the process is gone.
function procStat(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null;
  }
  const rest = text.slice(text.lastIndexOf(')') + 2).trim().split(' ');
  return [undefined, undefined, undefined, ...rest];
}

// procTgid returns the thread group id of `pid` from /proc/<pid>/status (the pid of the
// process that a thread id belongs to), or null when there is no such task.
function procTgid(pid) {
  try {
    const line = fs
      .readFileSync(`/proc/${pid}/status`, 'utf8')
      .split('\n')
      .find((l) => l.startsWith('Tgid:'));
    return Number(line.split(/\s+/)[1]);
  } catch {
    return null;
  }
}

// ownThread returns the id of a thread of this process that is not its main thread; node
// always runs some (the platform's workers). Linux keeps a /proc entry for it that no
// listing of /proc shows.
function ownThread() {
  const tid = fs
    .readdirSync('/proc/self/task')
    .map(Number)
    .find((id) => id !== process.pid);
  if (tid === undefined || procTgid(tid) !== process.pid) throw new Error('no second thread');
  return tid;
}

// waitFor polls `condition` every 20 ms until it gives a truthy value, which it returns;
// it rejects after `timeoutMs`.
async function waitFor(condition, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`condition not met within ${timeoutMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// childEnv is this process's environment without the sanitizer runtime that a sanitized
// build preloads into node: the children are plain programs.
const childEnv = { ...process.env };
for (const name of ['LD_PRELOAD', 'ASAN_OPTIONS', 'TSAN_OPTIONS']) delete childEnv[name];

// startChild spawns `command` with `args`, waits until the process exists, and registers
// it for stopAll.
const started = new Set();
async function startChild(command, args, options = {}) {
  const child = spawn(command, args, { stdio: 'ignore', env: childEnv, ...options });
  started.add(child);
  await new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', reject);
  });
  return child;
}

// stopAll kills every child started here and the given extra pids.
function stopAll(extraPids = []) {
  for (const pid of extraPids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  for (const child of started) child.kill('SIGKILL');
  started.clear();
}

// exited resolves once `child` has ended and been waited for.
function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', resolve));
}

// burnCpu keeps this process busy until it has used `ms` milliseconds of CPU, however
// loaded the machine is, and returns the CPU it used in nanoseconds.
function burnCpu(ms) {
  const start = process.cpuUsage();
  let x = 0;
  for (;;) {
    for (let i = 0; i < 10000; i++) x += Math.sqrt(x + i);
    const used = process.cpuUsage(start);
    if (used.user + used.system >= ms * 1000) return (used.user + used.system) * 1000;
  }
}

module.exports = {
  pidscope,
  modulePath,
  childEnv,
  procStat,
  procTgid,
  ownThread,
  waitFor,
  startChild,
  stopAll,
  exited,
  burnCpu,
};
