// Runs once before the end-to-end files: builds the test-only dialog host (e2e/host) that several
// files show dialogs in, so that it is built once per run rather than by each file while the others
// run. The files take its folder with inject("dialogHostDir").
import { rmSync } from "node:fs";
import type { TestProject } from "vitest/node";
import { buildHostFiles } from "./dialogHost";

declare module "vitest" {
  export interface ProvidedContext {
    dialogHostDir: string;
  }
}

export default async function setup(project: TestProject) {
  const out = await buildHostFiles();
  project.provide("dialogHostDir", out);
  return () => rmSync(out, { recursive: true, force: true });
}
