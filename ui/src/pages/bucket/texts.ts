// Vietnamese texts of these pages, keyed by the English text (see lib/dictionary.ts).
export const bucketPage: Record<string, string> = {
};
