// The guide page (route "/guide"): contents and search beside the section being read, with the
// previous and next sections below it. The section read last is kept in the guide store.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Chip from "@mui/material/Chip";
import Collapse from "@mui/material/Collapse";
import IconButton from "@mui/material/IconButton";
import InputAdornment from "@mui/material/InputAdornment";
import List from "@mui/material/List";
import ListItemButton from "@mui/material/ListItemButton";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import useMediaQuery from "@mui/material/useMediaQuery";
import { useTheme } from "@mui/material/styles";
import CloseIcon from "@mui/icons-material/Close";
import ExpandLessIcon from "@mui/icons-material/ExpandLess";
import ExpandMoreIcon from "@mui/icons-material/ExpandMore";
import MenuBookOutlined from "@mui/icons-material/MenuBookOutlined";
import SearchIcon from "@mui/icons-material/Search";
import type { GuideChapter, GuideSection } from "../../guide/markdown/parser";
import { searchGuide } from "../../guide/markdown/search";
import { isDesktopApp, shellInfo } from "../../lib/ipc";
import { translate, useLanguage, useT, type TFunction } from "../../lib/i18n";
import { labelStyle } from "../../lib/theme";
import { GuideBlocks, type GuideView } from "./GuideContent";
import { guideFor, guideSections, useGuideStore } from "./guide";

/**
 * The sticky contents column keeps this gap to the top and the bottom of the box the page
 * scrolls in (the frame's page area, below the tab strip and above the status bar and the
 * transfers panel): the page's own top padding.
 */
const NAV_GAP = 24;
const NAV_WIDTH = 290;
/** The column's height before the page area was measured. */
const NAV_FALLBACK_HEIGHT = "calc(100vh - 190px)";

/** The nearest ancestor the page scrolls in, whether or not it overflows now. */
function scrollBox(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const { overflowY } = getComputedStyle(p);
    if (overflowY === "auto" || overflowY === "scroll") return p;
  }
  return null;
}

/** The nearest ancestor that scrolls, else the document. */
function scrollingParent(el: HTMLElement | null): Element | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const { overflowY } = getComputedStyle(p);
    if ((overflowY === "auto" || overflowY === "scroll") && p.scrollHeight > p.clientHeight) return p;
  }
  return document.scrollingElement;
}

function Contents({ chapters, current, open }: { chapters: GuideChapter[]; current: GuideSection; open: (id: string) => void }) {
  return (
    <>
      {chapters.map((chapter) => (
        <Box key={chapter.id} sx={{ mb: 1.5 }}>
          <Typography sx={{ ...labelStyle, color: "text.secondary", px: 1, py: 0.5 }}>{`${chapter.number}. ${chapter.title}`}</Typography>
          <List dense disablePadding>
            {chapter.sections.map((s) => {
              const here = s.id === current.id;
              return (
                <ListItemButton key={s.id} selected={here} aria-current={here ? "page" : undefined} onClick={() => open(s.id)} sx={{ py: 0.4, px: 1, alignItems: "baseline", gap: 1 }}>
                  <Typography component="span" sx={{ width: 34, flexShrink: 0, fontSize: 12, color: "text.secondary", fontVariantNumeric: "tabular-nums" }}>{s.number}</Typography>
                  <Typography component="span" sx={{ fontSize: 12.5, fontWeight: here ? 700 : 500, color: "text.primary", minWidth: 0, overflowWrap: "anywhere" }}>{s.title}</Typography>
                </ListItemButton>
              );
            })}
          </List>
        </Box>
      ))}
    </>
  );
}

function Results({ chapters, query, current, open, t }: { chapters: GuideChapter[]; query: string; current: GuideSection; open: (id: string) => void; t: TFunction }) {
  const language = useLanguage();
  const results = useMemo(() => searchGuide(chapters, query, (key, values) => translate(language, key, values)), [chapters, query, language]);
  return (
    <Box>
      <Typography sx={{ ...labelStyle, color: "text.secondary", px: 1, py: 0.5 }} role="status">
        {t("{count} result(s)", { count: results.length })}
      </Typography>
      {results.length === 0 ? (
        <Typography variant="body2" sx={{ px: 1, py: 1, color: "text.secondary", overflowWrap: "anywhere" }}>
          {t('No section matches "{query}".', { query: query.trim() })}
        </Typography>
      ) : (
        <List dense disablePadding>
          {results.map((r) => (
            <ListItemButton key={r.section.id} selected={r.section.id === current.id} onClick={() => open(r.section.id)} sx={{ display: "block", py: 0.75, px: 1 }}>
              <Typography sx={{ fontSize: 12.5, fontWeight: 700, color: "text.primary", overflowWrap: "anywhere" }}>{`${r.section.number} ${r.section.title}`}</Typography>
              <Typography variant="caption" component="p" sx={{ color: "text.secondary", overflowWrap: "anywhere" }}>{r.snippet}</Typography>
            </ListItemButton>
          ))}
        </List>
      )}
    </Box>
  );
}

function Navigation({ chapters, current, open, t, wide }: { chapters: GuideChapter[]; current: GuideSection; open: (id: string) => void; t: TFunction; wide: boolean }) {
  const [query, setQuery] = useState("");
  const searching = query.trim() !== "";
  const nav = useRef<HTMLElement>(null);
  // As tall as the page area leaves, which changes with the window and the transfers panel.
  const [height, setHeight] = useState<number | null>(null);
  useLayoutEffect(() => {
    const box = wide ? scrollBox(nav.current) : null;
    if (!box) return;
    const fit = () => setHeight(Math.max(120, box.clientHeight - 2 * NAV_GAP));
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(box);
    return () => observer.disconnect();
  }, [wide]);
  // A new query's best result is at the top: the column starts there, not where the contents
  // were scrolled to (a pasted query would otherwise show the results from the middle).
  useLayoutEffect(() => {
    if (wide && nav.current) nav.current.scrollTop = 0;
  }, [query, wide]);
  // The column scrolls by itself: keep the section being read in sight within it.
  useEffect(() => {
    const box = nav.current;
    const item = box?.querySelector<HTMLElement>('[aria-current="page"]');
    if (!wide || !box || !item) return;
    const top = item.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
    if (top < box.scrollTop + 60 || top + item.offsetHeight > box.scrollTop + box.clientHeight) box.scrollTop = Math.max(0, top - box.clientHeight / 3);
  }, [current.id, wide, searching]);
  return (
    <Box
      ref={nav}
      component="nav"
      aria-label={t("Contents")}
      sx={
        wide
          ? { width: NAV_WIDTH, flexShrink: 0, position: "sticky", top: NAV_GAP, alignSelf: "flex-start", height: height ?? NAV_FALLBACK_HEIGHT, overflowY: "auto", pr: 1 }
          : { pb: 2 }
      }
    >
      <TextField
        fullWidth
        size="small"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        placeholder={t("Search the guide")}
        inputProps={{ "aria-label": t("Search the guide"), spellCheck: false }}
        InputProps={{
          startAdornment: (
            <InputAdornment position="start">
              <SearchIcon fontSize="small" />
            </InputAdornment>
          ),
          endAdornment:
            query !== "" ? (
              <InputAdornment position="end">
                <IconButton size="small" aria-label={t("Clear")} onClick={() => setQuery("")}>
                  <CloseIcon sx={{ fontSize: 16 }} />
                </IconButton>
              </InputAdornment>
            ) : undefined,
        }}
        sx={{ mb: 1.5, position: wide ? "sticky" : undefined, top: 0, zIndex: 1, bgcolor: "background.default" }}
      />
      {searching ? <Results chapters={chapters} query={query} current={current} open={open} t={t} /> : <Contents chapters={chapters} current={current} open={open} />}
    </Box>
  );
}

function StepButton({ label, section, onClick, align }: { label: string; section: GuideSection; onClick: () => void; align: "left" | "right" }) {
  return (
    <Button variant="outlined" onClick={onClick} sx={{ display: "block", textAlign: align, textTransform: "none", letterSpacing: 0, flex: 1, minWidth: 0, px: 2, py: 1.25 }}>
      <Typography component="span" sx={{ ...labelStyle, display: "block", color: "text.secondary" }}>{label}</Typography>
      <Typography component="span" sx={{ display: "block", fontSize: 13, fontWeight: 700, color: "text.primary", overflowWrap: "anywhere" }}>{`${section.number} ${section.title}`}</Typography>
    </Button>
  );
}

export function GuidePage() {
  const t = useT();
  const language = useLanguage();
  const theme = useTheme();
  const wide = !useMediaQuery(theme.breakpoints.down("md"));
  const stored = useGuideStore((s) => s.section);
  const [panelOpen, setPanelOpen] = useState(false);
  const article = useRef<HTMLElement>(null);
  const chapters = useMemo(() => guideFor(language), [language]);
  const sections = useMemo(() => guideSections(chapters), [chapters]);
  const current = sections.find((s) => s.id === stored) ?? sections[0];
  if (!current) return null;
  const chapter = chapters.find((c) => c.id === current.chapterId);
  const index = sections.indexOf(current);
  const previous = sections[index - 1];
  const next = sections[index + 1];
  const version = isDesktopApp() ? shellInfo()?.version : undefined;

  const open = (id: string) => {
    if (!sections.some((s) => s.id === id)) return;
    useGuideStore.getState().setSection(id);
    setPanelOpen(false);
    scrollingParent(article.current)?.scrollTo({ top: 0 });
  };
  const view: GuideView = { t, language, openSection: open };

  return (
    <Box sx={{ width: "100%", maxWidth: 1280, mx: "auto", px: { xs: 2, sm: 3 }, py: 3 }}>
      <Box component="header" sx={{ display: "flex", alignItems: "flex-start", gap: 1.5, mb: 3, flexWrap: "wrap" }}>
        <MenuBookOutlined sx={{ fontSize: 30, mt: 0.25 }} />
        <Box sx={{ flex: 1, minWidth: 200 }}>
          <Box sx={{ display: "flex", alignItems: "center", gap: 1, flexWrap: "wrap" }}>
            <Typography variant="h1">{t("User guide")}</Typography>
            {version && <Chip size="small" label={t("Guide for version {version}", { version })} />}
          </Box>
          <Typography variant="body1" sx={{ color: "text.secondary", mt: 0.5 }}>{t("Every part of the app, step by step, with pictures.")}</Typography>
        </Box>
        {!wide && (
          <Button variant="outlined" size="small" aria-expanded={panelOpen} aria-controls="guide-contents" onClick={() => setPanelOpen((o) => !o)} endIcon={panelOpen ? <ExpandLessIcon /> : <ExpandMoreIcon />}>
            {t("Contents")}
          </Button>
        )}
      </Box>
      <Box sx={{ display: "flex", gap: 4, alignItems: "flex-start", flexDirection: wide ? "row" : "column" }}>
        {wide ? (
          <Navigation chapters={chapters} current={current} open={open} t={t} wide />
        ) : (
          <Collapse in={panelOpen} id="guide-contents" sx={{ width: "100%" }} unmountOnExit>
            <Navigation chapters={chapters} current={current} open={open} t={t} wide={false} />
          </Collapse>
        )}
        <Box component="article" ref={article} aria-labelledby="guide-section-title" sx={{ flex: 1, minWidth: 0, maxWidth: 900, width: "100%" }}>
          {chapter && (
            <Typography sx={{ ...labelStyle, color: "text.secondary" }}>{`${chapter.number}. ${chapter.title}`}</Typography>
          )}
          <Typography id="guide-section-title" variant="h2" component="h2" sx={{ mt: 0.5, mb: 2 }}>
            {`${current.number} ${current.title}`}
          </Typography>
          <GuideBlocks blocks={current.blocks} view={view} />
          <Box component="nav" aria-label={t("Previous and next section")} sx={{ display: "flex", gap: 2, mt: 5, pt: 3, borderTop: 1, borderColor: "divider" }}>
            {previous ? <StepButton label={t("Previous")} section={previous} onClick={() => open(previous.id)} align="left" /> : <Box sx={{ flex: 1 }} />}
            {next ? <StepButton label={t("Next")} section={next} onClick={() => open(next.id)} align="right" /> : <Box sx={{ flex: 1 }} />}
          </Box>
        </Box>
      </Box>
    </Box>
  );
}
