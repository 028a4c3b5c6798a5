'use strict';
// pids.test.js: childPids(pid) and terminalPids(device) against processes started here.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { pidscope, procStat, procTgid, waitFor, startChild, stopAll, exited } = require('./support.js');

let extraPids = [];
after(() => stopAll(extraPids));

// scanProc lists, in /proc's order, the pids whose stat field `field` equals `value`.
function scanProc(field, value) {
  return fs
    .readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .map(Number)
    .filter((pid) => procStat(pid)?.[field] === String(value));
}

// assertPidList checks that `list` holds pids of processes only: whole numbers in the
// 32-bit range, none of them the id of a thread other than its process's main thread.
function assertPidList(list) {
  assert.ok(Array.isArray(list));
  for (const pid of list) {
    assert.ok(Number.isInteger(pid) && pid > 0 && pid <= 2147483647, `${pid}`);
    const tgid = procTgid(pid);
    if (tgid !== null) assert.equal(tgid, pid, `${pid} is a thread of ${tgid}`);
  }
}

test('childPids(own pid) lists exactly the two spawned children, then one', async () => {
  const first = await startChild('sleep', ['30']);
  const second = await startChild('sleep', ['30']);
  const list = pidscope.childPids(process.pid);
  assertPidList(list);
  assert.deepEqual([...list].sort((a, b) => a - b), [first.pid, second.pid].sort((a, b) => a - b));
  assert.deepEqual(list, scanProc(4, process.pid), 'in the order the system lists them');

  first.kill('SIGKILL');
  await exited(first);
  assert.deepEqual(pidscope.childPids(process.pid), [second.pid]);
  second.kill('SIGKILL');
  await exited(second);
  assert.deepEqual(pidscope.childPids(process.pid), []);
});

test('childPids() lists the processes whose parent pid is 0, never a pid <= 0', () => {
  const list = pidscope.childPids();
  assertPidList(list);
  assert.deepEqual(list, scanProc(4, 0));
  assert.ok(list.includes(1), 'the first process has no parent');
  assertPidList(pidscope.childPids(1));
});

test('terminalPids of a pseudo-terminal includes the process started under it', async (t) => {
  // script gives its command a new pseudo-terminal as controlling terminal; script itself
  // keeps none, so this test has no terminal of its own to depend on.
  // exec: script runs the command with $SHELL -c (/bin/sh without SHELL); exec makes sleep
  // the shell's own process, whichever shell that is, so it is script's child.
  const script = await startChild('script', ['-qc', 'exec sleep 30', '/dev/null'], {
    stdio: ['pipe', 'ignore', 'ignore'],
    detached: true,
  });
  const sleeper = await waitFor(() => {
    const [pid] = pidscope.childPids(script.pid);
    const info = pid && pidscope.info(pid);
    return info && info.executableName === 'sleep' ? pid : null;
  });
  extraPids = [sleeper];
  assert.equal(pidscope.info(script.pid).terminal, -1);

  const device = pidscope.info(sleeper).terminal;
  assert.ok(Number.isInteger(device) && device > 0 && device <= 0xffffffff, `${device}`);
  const list = pidscope.terminalPids(device);
  assertPidList(list);
  assert.ok(list.includes(sleeper), `${sleeper} in ${list}`);
  assert.ok(!list.includes(script.pid));
  for (const pid of list) {
    const info = pidscope.info(pid);
    if (info) assert.equal(info.terminal, device, `pid ${pid}`);
  }

  process.kill(sleeper, 'SIGKILL');
  await waitFor(() => !pidscope.terminalPids(device).includes(sleeper));
  script.kill('SIGKILL');
  await exited(script);
});

test('terminalPids of a device no process uses is empty', () => {
  // 0xffffffff is the "no terminal" value: a process without a controlling terminal is
  // attached to no device, so no list names it.
  for (const device of [0, 0xfffffffe, 0xffffffff, 2 ** 33 - 1]) {
    assert.deepEqual(pidscope.terminalPids(device), [], `device ${device}`);
  }
});
