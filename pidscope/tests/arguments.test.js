'use strict';
// arguments.test.js: how every function reads its argument: missing, non-numbers,
// fractions, negatives, NaN, the infinities, -0, numbers beyond 32 bits and extra
// arguments; and that no argument of any type throws or gets coerced.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { pidscope, ownThread, waitFor, startChild, stopAll } = require('./support.js');

const self = process.pid;
// thread: a thread of this process other than its main one; its id names no process.
const thread = ownThread();
let child; // a child of this process, so childPids(self) is not empty
let device; // a pseudo-terminal device with one process on it
let onTerminal;

before(async () => {
  child = await startChild('sleep', ['30']);
  // exec: script runs the command with $SHELL -c (/bin/sh without SHELL); exec makes sleep
  // the shell's own process, whichever shell that is, so it is script's child.
  const script = await startChild('script', ['-qc', 'exec sleep 30', '/dev/null'], {
    stdio: ['pipe', 'ignore', 'ignore'],
    detached: true,
  });
  onTerminal = await waitFor(() => {
    const [pid] = pidscope.childPids(script.pid);
    const info = pid && pidscope.info(pid);
    return info && info.executableName === 'sleep' ? pid : null;
  });
  device = pidscope.info(onTerminal).terminal;
});
after(() => stopAll([onTerminal]));

test('info: argument table', () => {
  const cases = [
    ['no argument', [], null],
    ['"1"', ['1'], null],
    ['undefined', [undefined], null],
    ['null', [null], null],
    ['1.9 is pid 1', [1.9], () => pidscope.info(1)],
    ['own pid + 0.9', [self + 0.9], () => pidscope.info(self)],
    ['-1', [-1], null],
    ['NaN', [NaN], null],
    ['Infinity', [Infinity], null],
    ['-Infinity', [-Infinity], null],
    ['-0 is pid 0, which has no record here', [-0], null],
    ['2**32 + 1 is out of range, not pid 1', [2 ** 32 + 1], null],
    ['2**31 is out of range', [2 ** 31], null],
    ['extra arguments are ignored', [self, 'x', {}], () => pidscope.info(self)],
    ['only the first argument counts', ['x', self], null],
    ['a thread id that is not its process\'s pid names no process', [thread], null],
  ];
  assert.notEqual(pidscope.info(1), null);
  for (const [name, args, expected] of cases) {
    const result = pidscope.info(...args);
    assert.deepEqual(result, typeof expected === 'function' ? expected() : expected, name);
  }
});

test('usage: argument table', () => {
  const cases = [
    ['no argument', [], false],
    ['"1"', ['1'], false],
    ['undefined', [undefined], false],
    ['null', [null], false],
    ['1.9 is pid 1', [1.9], true],
    ['own pid + 0.9', [self + 0.9], true],
    ['-1', [-1], false],
    ['NaN', [NaN], false],
    ['Infinity', [Infinity], false],
    ['-0', [-0], false],
    ['2**32 + own pid is out of range', [2 ** 32 + self], false],
    ['extra arguments are ignored', [self, 'x', {}], true],
    ['only the first argument counts', ['x', self], false],
    ['a thread id that is not its process\'s pid names no process', [thread], false],
  ];
  for (const [name, args, found] of cases) {
    const result = pidscope.usage(...args);
    if (found) assert.equal(typeof result?.userTime, 'number', name);
    else assert.equal(result, null, name);
  }
});

test('childPids: argument table', () => {
  const parentZero = pidscope.childPids(0);
  // The sleeper and script are this process's children.
  const own = pidscope.childPids(self);
  assert.equal(own.length, 2);
  assert.ok(own.includes(child.pid));
  const cases = [
    ['no argument is parent 0', [], parentZero],
    ['"1" is parent 0', ['1'], parentZero],
    ['undefined is parent 0', [undefined], parentZero],
    ['null is parent 0', [null], parentZero],
    ['own pid + 0.9', [self + 0.9], own],
    ['-1 is parent 4294967295', [-1], []],
    ['NaN is parent 0', [NaN], parentZero],
    ['Infinity is parent 0', [Infinity], parentZero],
    ['-Infinity is parent 0', [-Infinity], parentZero],
    ['-0 is parent 0', [-0], parentZero],
    ['the low 32 bits count', [2 ** 32 + self], own],
    ['extra arguments are ignored', [self, 'x', {}], own],
    ['only the first argument counts', ['x', self], parentZero],
    ['a thread id that is not its process\'s pid is no parent', [thread], []],
  ];
  for (const [name, args, expected] of cases) {
    assert.deepEqual(pidscope.childPids(...args), expected, name);
  }
});

test('terminalPids: argument table', () => {
  const deviceZero = pidscope.terminalPids(0);
  const onDevice = (list) => list.includes(onTerminal);
  assert.ok(onDevice(pidscope.terminalPids(device)));
  const cases = [
    ['no argument', [], []],
    ['"1"', ['1'], []],
    ['undefined', [undefined], []],
    ['null', [null], []],
    ['1.9 is device 1', [1.9], pidscope.terminalPids(1)],
    ['-1', [-1], []],
    ['-0.5 is negative', [-0.5], []],
    ['-Infinity is negative', [-Infinity], []],
    ['NaN is device 0', [NaN], deviceZero],
    ['Infinity is device 0', [Infinity], deviceZero],
    ['-0 is device 0', [-0], deviceZero],
    ['only the first argument counts', ['x', device], []],
  ];
  for (const [name, args, expected] of cases) {
    assert.deepEqual(pidscope.terminalPids(...args), expected, name);
  }
  assert.ok(onDevice(pidscope.terminalPids(device + 0.9)), 'fraction cut');
  assert.ok(onDevice(pidscope.terminalPids(2 ** 32 + device)), 'the low 32 bits count');
  assert.ok(onDevice(pidscope.terminalPids(device, 'x', {})), 'extra arguments are ignored');
});

test('timebase: arguments are ignored', () => {
  const expected = pidscope.timebase();
  for (const args of [[], ['1'], [undefined], [null], [1.9], [-1], [NaN], [Infinity], [-0], [1, 2, 3]]) {
    assert.deepEqual(pidscope.timebase(...args), expected);
  }
});

test('no argument of any type throws or is coerced to a number', () => {
  let coerced = 0;
  const coercible = {
    valueOf() {
      coerced++;
      return self;
    },
    toString() {
      coerced++;
      return String(self);
    },
    [Symbol.toPrimitive]() {
      coerced++;
      return self;
    },
  };
  const throwing = new Proxy(
    {},
    {
      get() {
        throw new Error('trap');
      },
      getPrototypeOf() {
        throw new Error('trap');
      },
    },
  );
  const values = [
    ['object', {}],
    ['array', []],
    ['array of a pid', [self]],
    ['string', 'abc'],
    ['empty string', ''],
    ['BigInt', BigInt(self)],
    ['symbol', Symbol('pid')],
    ['function', () => self],
    ['boxed number', new Number(self)],
    ['boolean', true],
    ['date', new Date()],
    ['coercible object', coercible],
    ['throwing proxy', throwing],
  ];
  const parentZero = pidscope.childPids(0);
  for (const [name, value] of values) {
    assert.doesNotThrow(() => pidscope.timebase(value), name);
    assert.equal(pidscope.info(value), null, `info(${name})`);
    assert.equal(pidscope.usage(value), null, `usage(${name})`);
    assert.deepEqual(pidscope.childPids(value), parentZero, `childPids(${name})`);
    assert.deepEqual(pidscope.terminalPids(value), [], `terminalPids(${name})`);
  }
  assert.equal(coerced, 0);
});
