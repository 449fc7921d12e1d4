// Finds the texts that code passes to the translation functions: t("..."), t('...'), tNow(...).
const CALL = /\b(?:t|tNow)\(\s*(?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)')/g;

export function usedKeys(source: string): string[] {
  const keys: string[] = [];
  for (const m of source.matchAll(CALL)) {
    const raw = m[1] ?? m[2] ?? "";
    keys.push(raw.replace(/\\(["'\\])/g, "$1").replace(/\\n/g, "\n"));
  }
  return keys;
}
