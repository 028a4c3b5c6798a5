'use strict';
// module.test.js: what the module exports, how it links, and loading it in a worker.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { pidscope, modulePath, childEnv } = require('./support.js');

const kFunctions = ['timebase', 'info', 'usage', 'childPids', 'terminalPids'];

test('exports exactly the five functions, in order, under their own names', () => {
  assert.deepEqual(Object.keys(pidscope), kFunctions);
  for (const name of kFunctions) {
    assert.equal(typeof pidscope[name], 'function');
    assert.equal(pidscope[name].name, name);
  }
});

// dynamicSymbols lists [kind, name] of a shared object's dynamic symbols (nm -D `flag`),
// names without their version; null when nm is not installed.
function dynamicSymbols(file, flag) {
  try {
    return execFileSync('nm', ['-D', flag, file], { encoding: 'utf8', env: childEnv })
      .split('\n')
      .filter(Boolean)
      .map((line) => line.trim().split(/\s+/).slice(-2))
      .map(([kind, name]) => [kind, name.split('@')[0]]);
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw error;
  }
}

// neededLibraries lists the paths of the libraries that the dynamic loader loads with the
// module: those it names as needed (a sanitized build names its runtime).
function neededLibraries(file) {
  return execFileSync('ldd', [file], { encoding: 'utf8', env: childEnv })
    .split('\n')
    .map((line) => line.match(/(\/\S+)\s+\(0x/)?.[1])
    .filter(Boolean);
}

test('exports only the two entry points, unmangled', (t) => {
  const defined = dynamicSymbols(modulePath, '--defined-only');
  if (defined === null) return t.skip('nm is not installed');
  assert.deepEqual(
    defined.map(([kind, name]) => `${kind} ${name}`).sort(),
    ['T napi_register_module_v1', 'T node_api_module_get_api_version_v1'],
  );
});

test('leaves only napi_* unresolved: everything else comes from needed system libraries', (t) => {
  const undefinedSymbols = dynamicSymbols(modulePath, '--undefined-only');
  if (undefinedSymbols === null) return t.skip('nm is not installed');
  const strong = undefinedSymbols.filter(([kind]) => kind === 'U').map(([, name]) => name);
  const napi = strong.filter((name) => name.startsWith('napi_'));
  assert.ok(napi.includes('napi_get_cb_info'), 'Node-API must be left to the host');
  const provided = new Set();
  // A sanitizer runtime preloaded into node (clang's model) serves the module as well.
  const preloaded = (process.env.LD_PRELOAD ?? '').split(/[\s:]+/).filter(Boolean);
  for (const library of [...neededLibraries(modulePath), ...preloaded]) {
    assert.ok(!/node/.test(library), `linked against ${library}`);
    for (const [, name] of dynamicSymbols(library, '--defined-only')) provided.add(name);
  }
  const unresolved = strong.filter((name) => !name.startsWith('napi_') && !provided.has(name));
  assert.deepEqual(unresolved, []);
});

test('loads and answers in a worker thread as well', async () => {
  const worker = new Worker(
    `const { parentPort, workerData } = require('node:worker_threads');
     const m = require(workerData.modulePath);
     parentPort.postMessage({ info: m.info(workerData.pid), list: m.childPids(workerData.ppid) });`,
    { eval: true, workerData: { modulePath, pid: process.pid, ppid: process.ppid } },
  );
  const [message] = await Promise.all([
    new Promise((resolve) => worker.once('message', resolve)),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.equal(message.info.parentPid, process.ppid);
  assert.ok(message.list.includes(process.pid));
});
