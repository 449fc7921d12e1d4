// The guide's documents, parsed once per language and switch value, the section last read, and
// `openGuide`, which every entry point (F1, the Help menu, the sidebar, the help buttons) calls.
import en from "../../../guide/en.md?raw";
import vi from "../../../guide/vi.md?raw";
import { type GuideChapter, type GuideSection, parseGuide } from "../../guide/markdown/parser";
import type { Language } from "../../lib/i18n";
import { createSaved } from "../../lib/storage";
import { serverImagesShown, useAppStore } from "../../lib/stores";

export const guideDocuments: Record<Language, string> = { en, vi };

/** Parsed documents by "{language}:{flag}", kept while the interface lives. */
export const guideCache = new Map<string, GuideChapter[]>();

/** The chapters of a language's guide, with the server-image passages kept or dropped. */
export function guideFor(language: Language, serverImages: boolean = serverImagesShown()): GuideChapter[] {
  const key = `${language}:${serverImages}`;
  let chapters = guideCache.get(key);
  if (!chapters) {
    chapters = parseGuide(guideDocuments[language], { "server-images": serverImages });
    guideCache.set(key, chapters);
  }
  return chapters;
}

export const guideSections = (chapters: GuideChapter[]): GuideSection[] => chapters.flatMap((c) => c.sections);

export const guideImage = (language: string, name: string) => `/guide-assets/${language}/${name}.webp`;

export const GUIDE_TAB = { title: "Guide", path: "/guide", icon: "guide" };

interface GuideState {
  section: string | null;
  setSection: (id: string) => void;
}

export const useGuideStore = createSaved<GuideState>(
  (set) => ({ section: null, setSection: (section) => set({ section }) }),
  {
    key: "quelt-data-guide",
    version: 0,
    pick: (s) => ({ section: s.section }),
    merge: (saved) => (typeof saved.section === "string" || saved.section === null ? { section: saved.section as string | null } : {}),
  },
);

/** Opens the guide's one tab, at `section` when given, else where the reader left it. */
export function openGuide(navigate: (path: string) => void, section?: string): void {
  if (section !== undefined) useGuideStore.getState().setSection(section);
  useAppStore.getState().addTab(GUIDE_TAB);
  navigate(GUIDE_TAB.path);
}
