// Fails the build when the interface uses a text the dictionary lacks, a text has no Vietnamese
// form, or a translation loses a placeholder.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { KEPT_ENGLISH, viDictionary } from "./dictionary";
import { usedKeys } from "./usedKeys";

const SRC = fileURLToPath(new URL("..", import.meta.url));
function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((f) => {
    const p = join(dir, f);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.tsx?$/.test(f) && !/\.test\.tsx?$/.test(f) ? [p] : [];
  });
}
const placeholders = (s: string) => [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

describe("text dictionary", () => {
  it("holds every text the interface translates", () => {
    const missing = sources(SRC).flatMap((file) => usedKeys(readFileSync(file, "utf8")).filter((k) => !(k in viDictionary)).map((k) => `${file}: ${k}`));
    expect(missing).toEqual([]);
  });
  it("gives every key a Vietnamese text that keeps its placeholders", () => {
    const faults = Object.entries(viDictionary).flatMap(([key, vi]) => {
      if (vi.trim() === "") return [`empty: ${key}`];
      if (vi === key && !KEPT_ENGLISH.has(key) && /[a-z]{3}/.test(key) && !/^[A-Z0-9 ()./:-]+$/i.test(key.replace(/Quelt|S3|AWS|OK|SSO|ID/g, "")))
        return [`untranslated: ${key}`];
      return JSON.stringify(placeholders(key)) === JSON.stringify(placeholders(vi)) ? [] : [`placeholders: ${key}`];
    });
    expect(faults).toEqual([]);
  });
  it("finds keys in the shapes the code writes", () => {
    expect(usedKeys(`t("A {x}", { x }) + tNow('B "q"') + t(label)`)).toEqual(["A {x}", 'B "q"']);
  });
});
