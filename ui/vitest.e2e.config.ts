import { availableParallelism } from "node:os";
import { basename } from "node:path";
import { defineConfig } from "vitest/config";
import { BaseSequencer, type TestSpecification } from "vitest/node";

// End-to-end tests: the real program started headless, driven through Debian's Chromium. Each
// file starts its own program (own home, data folder and port) and its own browser, and makes
// buckets of its own names (or, for the search of every bucket, uses a gateway user of its own),
// so files run side by side: two on a 2-core machine, up to four on larger ones.
const workers = Math.max(2, Math.min(4, Math.floor(availableParallelism() / 2)));

// The files that take longest start first (the bucket page seeds 95,000 objects before its
// tests), so that none of them is left running alone at the end.
const LONGEST = ["bucket", "backup", "backup-flows", "layout", "dialogs", "editor", "home"];
class LongestFirst extends BaseSequencer {
  override async sort(files: TestSpecification[]): Promise<TestSpecification[]> {
    const rank = (f: TestSpecification) => {
      const i = LONGEST.indexOf(basename(f.moduleId, ".e2e.ts"));
      return i < 0 ? LONGEST.length : i;
    };
    return [...files].sort((a, b) => rank(a) - rank(b));
  }
}

export default defineConfig({
  define: { __QUELT_SERVER_IMAGES__: "false" },
  test: {
    include: ["e2e/**/*.e2e.ts"],
    globalSetup: ["e2e/support/globalSetup.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: true,
    maxWorkers: workers,
    minWorkers: 1,
    sequence: { sequencer: LongestFirst },
  },
});
