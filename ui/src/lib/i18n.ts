// The interface language: the user's preference, the computer's language, and `t`, which looks
// an English text up in the Vietnamese dictionary and fills its {name} placeholders.
import { useCallback } from "react";
import { createSaved } from "./storage";
import { viDictionary } from "./dictionary";

export type Language = "en" | "vi";
export type Preference = Language | "system";
export const LANGUAGES: { value: Language; label: string }[] = [
  { value: "en", label: "English" },
  { value: "vi", label: "Tiếng Việt" },
];

export const isLanguage = (v: unknown): v is Language => v === "en" || v === "vi";
const isPreference = (v: unknown): v is Preference => isLanguage(v) || v === "system";

/** The computer's language as the browser reports it: only the first preferred language counts. */
export function detectSystemLanguage(nav: { languages?: readonly string[]; language?: string } | undefined = typeof navigator === "undefined" ? undefined : navigator): Language {
  if (!nav) return "en";
  const first = (nav.languages?.[0] ?? nav.language ?? "").toLowerCase();
  return first === "vi" || first.startsWith("vi-") ? "vi" : "en";
}

export const resolveLanguage = (preference: Preference, system: Language): Language =>
  preference === "system" ? system : preference;

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

export type Values = Record<string, string | number | boolean | null | undefined>;

export function translate(language: string, key: string, values?: Values): string {
  const text = language === "vi" ? (viDictionary[key] ?? key) : key;
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(values, name)) return whole;
    const v = values[name];
    return v === null || v === undefined ? whole : String(v);
  });
}

interface LanguageState {
  preference: Preference;
  system: Language;
  language: Language;
  setPreference: (p: Preference) => void;
  setSystemLanguage: (s: Language) => void;
}

const detected = detectSystemLanguage();
export const useLanguageStore = createSaved<LanguageState>(
  (set, get) => ({
    preference: "system",
    system: detected,
    language: detected,
    setPreference: (preference) => set({ preference, language: resolveLanguage(preference, get().system) }),
    setSystemLanguage: (system) => set({ system, language: resolveLanguage(get().preference, system) }),
  }),
  {
    key: "quelt-data-language",
    version: 0,
    pick: (s) => ({ preference: s.preference, system: s.system }),
    merge: (saved) => {
      const preference = isPreference(saved.preference) ? saved.preference : "system";
      const system = isLanguage(saved.system) ? saved.system : detected;
      return { preference, system, language: resolveLanguage(preference, system) };
    },
  },
);

/** Translates with the language in force now; for code that does not redraw on a change. */
export const t = (key: string, values?: Values) => translate(useLanguageStore.getState().language, key, values);
export const useLanguage = () => useLanguageStore((s) => s.language);
export type TFunction = (key: string, values?: Values) => string;
export function useT(): TFunction {
  const language = useLanguage();
  return useCallback((key: string, values?: Values) => translate(language, key, values), [language]);
}
export const localeTag = (language: string = useLanguageStore.getState().language) => (language === "vi" ? "vi-VN" : "en-US");
