'use strict';
// timebase_usage.test.js: timebase() and usage(pid) against this process and children.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const { pidscope, childEnv, startChild, stopAll, exited, burnCpu } = require('./support.js');

const kUsageKeys = [
  'userTime',
  'systemTime',
  'exitedChildrenUserTime',
  'exitedChildrenSystemTime',
  'footprintBytes',
  'residentBytes',
];

// nanoseconds turns a usage time into nanoseconds with the module's own timebase.
function nanoseconds(units) {
  const { numer, denom } = pidscope.timebase();
  return (units * numer) / denom;
}

function statusKib(key) {
  const line = fs
    .readFileSync('/proc/self/status', 'utf8')
    .split('\n')
    .find((l) => l.startsWith(`${key}:`));
  return line ? Number(line.split(/\s+/)[1]) : 0;
}

test('timebase() is a fraction of two positive 32-bit numbers, 1/1 here', () => {
  const timebase = pidscope.timebase();
  assert.deepEqual(Object.keys(timebase), ['numer', 'denom']);
  for (const part of Object.values(timebase)) {
    assert.ok(Number.isInteger(part) && part > 0 && part <= 0xffffffff);
  }
  assert.deepEqual(timebase, { numer: 1, denom: 1 });
  assert.notEqual(pidscope.timebase(), pidscope.timebase(), 'every call returns a new object');
});

test('usage(own pid) has the six numbers in order and agrees with the process', () => {
  const usage = pidscope.usage(process.pid);
  assert.deepEqual(Object.keys(usage), kUsageKeys);
  for (const value of Object.values(usage)) {
    assert.ok(Number.isInteger(value) && value >= 0, `${value}`);
  }
  // CPU: the module's clock-tick figures against getrusage, in nanoseconds.
  const cpu = process.cpuUsage();
  const ownNs = nanoseconds(usage.userTime + usage.systemTime);
  const rusageNs = (cpu.user + cpu.system) * 1000;
  assert.ok(Math.abs(ownNs - rusageNs) < 100e6 + rusageNs * 0.1, `${ownNs} vs ${rusageNs}`);
  // Memory: resident as VmRSS, footprint as anonymous resident plus swap.
  const rss = statusKib('VmRSS') * 1024;
  const footprint = (statusKib('RssAnon') + statusKib('VmSwap')) * 1024;
  assert.ok(Math.abs(usage.residentBytes - rss) < rss * 0.2, `${usage.residentBytes} vs ${rss}`);
  assert.ok(
    Math.abs(usage.footprintBytes - footprint) < footprint * 0.2,
    `${usage.footprintBytes} vs ${footprint}`,
  );
  assert.ok(usage.footprintBytes > 0 && usage.footprintBytes <= usage.residentBytes + statusKib('VmSwap') * 1024);
});

test('usage(own pid) CPU time grows after busy work', () => {
  const before = pidscope.usage(process.pid);
  const usedNs = burnCpu(300);
  const after = pidscope.usage(process.pid);
  const grownNs = nanoseconds(after.userTime + after.systemTime - before.userTime - before.systemTime);
  // The module counts in clock ticks of 10 ms; allow a few either way.
  assert.ok(grownNs >= usedNs - 50e6, `grew by ${grownNs} ns for ${usedNs} ns of work`);
  assert.ok(grownNs <= usedNs + 50e6, `grew by ${grownNs} ns for ${usedNs} ns of work`);
});

test('exited children times grow by a waited-for child; a running child has its own usage', async () => {
  const before = pidscope.usage(process.pid);
  const busy = spawnSync('sh', ['-c', 'i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done'], {
    stdio: 'ignore',
    env: childEnv,
  });
  assert.equal(busy.status, 0);
  const after = pidscope.usage(process.pid);
  const childNs = nanoseconds(
    after.exitedChildrenUserTime +
      after.exitedChildrenSystemTime -
      before.exitedChildrenUserTime -
      before.exitedChildrenSystemTime,
  );
  assert.ok(childNs >= 50e6, `the busy child was waited for, so its CPU counts (${childNs} ns)`);

  const sleeper = await startChild('sleep', ['30']);
  const ofChild = pidscope.usage(sleeper.pid);
  assert.deepEqual(Object.keys(ofChild), kUsageKeys);
  assert.ok(ofChild.residentBytes > 0);
  stopAll();
  await exited(sleeper);
  assert.equal(pidscope.usage(sleeper.pid), null, 'a reaped child has no usage');
});

test('usage of a pid with no process is null', () => {
  assert.equal(pidscope.usage(2147483647), null);
  assert.equal(pidscope.usage(0), null);
});
