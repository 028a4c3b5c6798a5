'use strict';
// info.test.js: info(pid) for this process, a child, a zombie and pids without a process.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { pidscope, procStat, waitFor, startChild, stopAll, exited } = require('./support.js');

after(() => stopAll());

const kInfoKeys = ['parentPid', 'startedAtMs', 'terminal', 'executableName'];
// kTickMs: one kernel clock tick in milliseconds.
const kTickMs = 1000 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

// expectedTerminal reads tty_nr from /proc: 0 is no terminal (-1), else the unsigned value.
function expectedTerminal(pid) {
  const ttyNr = Number(procStat(pid)[7]);
  return ttyNr === 0 ? -1 : ttyNr >>> 0;
}

test('info(own pid) reports parent, start time, terminal and "node"', () => {
  const info = pidscope.info(process.pid);
  assert.deepEqual(Object.keys(info), kInfoKeys);
  assert.equal(info.parentPid, process.ppid);
  assert.ok(Number.isInteger(info.startedAtMs), 'whole milliseconds');
  const startedAt = Date.now() - process.uptime() * 1000;
  assert.ok(Math.abs(info.startedAtMs - startedAt) < 2500, `${info.startedAtMs} vs ${startedAt}`);
  assert.equal(info.terminal, expectedTerminal(process.pid));
  assert.equal(info.executableName, path.basename(fs.realpathSync(process.execPath)));
  assert.equal(info.executableName, 'node');
});

test('info(child) reports this process as parent and the child\'s own facts', async () => {
  const spawnedAt = Date.now();
  // detached: the child runs in a session of its own, so it has no controlling terminal.
  const child = await startChild('sleep', ['30'], { detached: true });
  const info = await waitFor(() => {
    const i = pidscope.info(child.pid);
    return i && i.executableName === 'sleep' ? i : null;
  });
  assert.deepEqual(info, {
    parentPid: process.pid,
    startedAtMs: info.startedAtMs,
    terminal: -1,
    executableName: 'sleep',
  });
  // The kernel keeps the start in whole clock ticks, truncated, and the result is whole
  // milliseconds: at most one tick and one millisecond before the fork, never after now.
  assert.ok(info.startedAtMs >= spawnedAt - kTickMs - 1, `${info.startedAtMs} vs ${spawnedAt}`);
  assert.ok(info.startedAtMs <= Date.now(), `${info.startedAtMs} is in the future`);
  assert.ok(info.startedAtMs >= pidscope.info(process.pid).startedAtMs);
  assert.notEqual(pidscope.info(child.pid), pidscope.info(child.pid), 'a new object per call');

  child.kill('SIGKILL');
  await exited(child);
  assert.equal(pidscope.info(child.pid), null, 'a reaped child has no record');
});

test('info of a process whose executable cannot be read falls back to its short name', async () => {
  // [short name set, name reported]: the kernel keeps 15 bytes of a command name (the module
  // would keep at most 16), and a name may hold blanks and parentheses, even look like the
  // fields that follow it in /proc/<pid>/stat.
  const cases = [
    ['averyveryverylongname', 'averyveryverylo'],
    ['a) b (c', 'a) b (c'],
    [') Z 1 1 0 (', ') Z 1 1 0 ('],
    ['))', '))'],
  ];
  for (const [name, expected] of cases) {
    // The subshell renames itself and exits; its parent then becomes sleep, which never
    // waits, so it stays a zombie: its record remains but /proc/<pid>/exe is gone.
    const parent = await startChild('sh', [
      '-c',
      '(printf %s "$1" > /proc/self/comm) & exec sleep 30',
      'sh',
      name,
    ]);
    const zombie = await waitFor(() => {
      const [pid] = pidscope.childPids(parent.pid);
      return pid && procStat(pid)?.[3] === 'Z' ? pid : null;
    });
    assert.throws(() => fs.readlinkSync(`/proc/${zombie}/exe`));
    const info = pidscope.info(zombie);
    assert.equal(info.parentPid, parent.pid, name);
    assert.equal(info.executableName, expected, name);
    parent.kill('SIGKILL');
    await exited(parent);
  }
});

test('info of processes that end while they are read: a whole record or null', async () => {
  // sh starts short-lived processes one after another and reaps each at once, so some end
  // while one info() call reads them. Each record of such a child must be whole: the
  // churner as its parent and a name, however far its end had gone.
  const churn = await startChild('sh', ['-c', 'while :; do /bin/true; done']);
  const deadline = Date.now() + 500;
  let records = 0;
  while (Date.now() < deadline) {
    // The last field of /proc/loadavg is the pid that the system handed out last.
    const newest = Number(fs.readFileSync('/proc/loadavg', 'latin1').trim().split(' ').pop());
    if (procStat(newest)?.[4] !== String(churn.pid)) continue;
    for (let info = pidscope.info(newest); info !== null; info = pidscope.info(newest)) {
      records++;
      const whole = info.parentPid === churn.pid && typeof info.executableName === 'string';
      assert.ok(whole, `pid ${newest}: ${JSON.stringify(info)}`);
    }
  }
  churn.kill('SIGKILL');
  await exited(churn);
  assert.ok(records > 0);
});

test('info of a process whose executable file was deleted names the file itself', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pidscope-'));
  const sleep = fs.realpathSync(
    execFileSync('sh', ['-c', 'command -v sleep'], { encoding: 'utf8' }).trim(),
  );
  // [file name, what happens to it while it runs]: a name may itself end in " (deleted)",
  // and a removed file may live on under another link.
  const cases = [
    ['sleeper', 'removed'],
    ['sleeper', 'removed, linked elsewhere'],
    ['sleeper (deleted)', 'kept'],
    ['sleeper (deleted)', 'removed'],
    ['sleeper (deleted) (deleted)', 'removed'],
  ];
  try {
    for (const [name, fate] of cases) {
      const file = path.join(dir, name);
      const other = path.join(dir, 'other link');
      fs.copyFileSync(sleep, file);
      fs.chmodSync(file, 0o755);
      const child = await startChild(file, ['30']);
      if (fate === 'removed, linked elsewhere') fs.linkSync(file, other);
      if (fate !== 'kept') fs.unlinkSync(file);
      assert.equal(pidscope.info(child.pid).executableName, name, `${name}, ${fate}`);
      child.kill('SIGKILL');
      await exited(child);
      fs.rmSync(file, { force: true });
      fs.rmSync(other, { force: true });
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('info of a pid with no process is null', () => {
  for (const pid of [2147483647, 0, -1, -2147483648]) {
    assert.equal(pidscope.info(pid), null, `pid ${pid}`);
  }
});
