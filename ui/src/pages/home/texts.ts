// Vietnamese texts of these pages, keyed by the English text (see lib/dictionary.ts).
export const homePages: Record<string, string> = {
};
