// The stand-in collector (tests/collector/standin_collector.py) for the browser tests: Debian's
// python3 runs the tests' own program that serves the collector's service on loopback. It is
// started in a process group of its own, its ready line read (port, certificate fingerprint,
// pairing code), and the whole group ended on stop.

import { type ChildProcess, spawn, spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

const SCRIPT = fileURLToPath(new URL("../../../tests/collector/standin_collector.py", import.meta.url));
const PYTHON = "/usr/bin/python3";
const READY_WAIT_MS = 60_000;

export interface StandinCollector {
  port: number;
  fingerprint: string;
  /** The pairing code it shows ("XXXX-XXXX-XXXX-XXXX"). */
  code: string;
  stop(): Promise<void>;
}

/** Why the stand-in cannot run here (python3's h2, OpenSSL, zstandard, protobuf or protoc missing), or null. */
export function standinMissing(): string | null {
  if (spawnSync("sh", ["-c", "command -v protoc"], { stdio: "ignore" }).status !== 0) return "protoc (protobuf-compiler) is missing";
  const modules = spawnSync(PYTHON, ["-c", "import h2, OpenSSL, zstandard, google.protobuf"], { stdio: "ignore" });
  if (modules.status !== 0) return "python3-h2, python3-openssl, python3-zstandard or python3-protobuf is missing (scripts/setup)";
  return null;
}

/** Ends a child started with `detached: true` together with its whole process group, and waits for its exit. */
export async function stopProcessGroup(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once("exit", r));
  try {
    process.kill(-child.pid!, "SIGKILL");
  } catch {
    // Already gone.
  }
  await ended;
}

/** Starts the stand-in with `switches` (as tests/collector/standin.hpp does) and waits for its ready line. */
export function startStandinCollector(switches: string[], cwd: string): Promise<StandinCollector> {
  const child: ChildProcess = spawn(PYTHON, [SCRIPT, ...switches], { cwd, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stderr!.on("data", (d: Buffer) => (output += d.toString()));
  const stop = () => stopProcessGroup(child);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      void stop();
      reject(new Error(`the stand-in collector printed no ready line within ${READY_WAIT_MS / 1000} s: ${output}`));
    }, READY_WAIT_MS);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the stand-in collector ended (exit ${code}): ${output}`));
    });
    createInterface({ input: child.stdout! }).on("line", (line) => {
      if (!line.includes('"event": "ready"')) return;
      clearTimeout(timer);
      const ready = JSON.parse(line) as { port: number; fingerprint: string; code: string };
      resolve({ port: ready.port, fingerprint: ready.fingerprint, code: ready.code, stop });
    });
  });
}
