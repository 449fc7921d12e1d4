// The two monochrome themes, built from a small set of colour tokens, and the shared motion values.
import { alpha, createTheme, type Theme } from "@mui/material/styles";

export const lightTokens = {
  primary: "#000000", onPrimary: "#ffffff", background: "#f9f9f9", surface: "#f9f9f9",
  surfaceContainerLowest: "#ffffff", surfaceContainerLow: "#f3f3f4", surfaceContainer: "#eeeeee",
  surfaceContainerHigh: "#e8e8e8", surfaceContainerHighest: "#e2e2e2", onSurface: "#1a1c1c",
  onSurfaceVariant: "#474747", outline: "#777777", outlineVariant: "#c6c6c6", error: "#ba1a1a",
  success: "#059669", warning: "#d97706", info: "#2563eb",
};
export type Tokens = typeof lightTokens;
export const darkTokens: Tokens = {
  primary: "#ffffff", onPrimary: "#000000", background: "#0d0e0e", surface: "#0d0e0e",
  surfaceContainerLowest: "#0a0b0b", surfaceContainerLow: "#1a1c1c", surfaceContainer: "#212323",
  surfaceContainerHigh: "#2b2d2d", surfaceContainerHighest: "#333535", onSurface: "#e2e2e2",
  onSurfaceVariant: "#c6c6c6", outline: "#919191", outlineVariant: "#474747", error: "#ffb4ab",
  success: "#34d399", warning: "#fbbf24", info: "#60a5fa",
};

export const FONT_BODY = '"Inter Variable", Inter, system-ui, -apple-system, "Segoe UI", Roboto, sans-serif';
export const FONT_HEADLINE = '"Manrope Variable", Manrope, "Inter Variable", Inter, system-ui, sans-serif';
export const FONT_MONO = '"JetBrains Mono", ui-monospace, "SFMono-Regular", Menlo, Consolas, monospace';
export const EASE_CSS = "cubic-bezier(0.23, 1, 0.32, 1)";
export const DURATION = { overlay: 150, menu: 150, dialog: 180, feedback: 200, toast: 250, hero: 400 };
export const stagger = (i: number) => 0.05 + 0.06 * i;
export const labelStyle = {
  fontSize: 10, fontWeight: 900, textTransform: "uppercase" as const, letterSpacing: "0.1em", lineHeight: 1.4,
};
export const urlActionStyles = { borderRadius: 8 };

/** The entrance of the i-th part of a welcome screen; still when reduced motion is asked for. */
export const heroEntrance = (i: number) => ({
  "@keyframes quelt-hero": { from: { opacity: 0, transform: "translateY(16px)" }, to: { opacity: 1, transform: "none" } },
  animation: `quelt-hero ${DURATION.hero}ms ${EASE_CSS} ${stagger(i)}s both`,
  "@media (prefers-reduced-motion: reduce)": { animation: "none" },
});

/** An SVG drawing as a CSS image (the page's policy allows data: images). */
const svgImage = (svg: string) => `url("data:image/svg+xml,${encodeURIComponent(svg)}")`;

/**
 * Plain check boxes (the object table draws its rows without components) in the theme's colours,
 * as the kit's check boxes are: an outline in the secondary text colour, filled with the primary
 * colour when checked. Left to the engine they follow its light scheme, so an unchecked box of
 * the dark theme was a solid white square. `:where` keeps the rule below every class, so the
 * kit's own hidden inputs keep their size.
 */
function nativeCheckboxStyles(k: Tokens) {
  const mark = (d: string) => svgImage(`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><path d="${d}" fill="none" stroke="${k.onPrimary}" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/></svg>`);
  return {
    ':where(input[type="checkbox"])': {
      appearance: "none", WebkitAppearance: "none", boxSizing: "border-box", width: 16, height: 16, margin: 0, flexShrink: 0,
      border: `2px solid ${k.onSurfaceVariant}`, borderRadius: 3, backgroundColor: "transparent", backgroundPosition: "center",
      backgroundRepeat: "no-repeat", backgroundSize: "100% 100%", cursor: "pointer", verticalAlign: "middle",
    },
    ':where(input[type="checkbox"]:hover)': { borderColor: k.onSurface },
    ':where(input[type="checkbox"]:checked), :where(input[type="checkbox"]:indeterminate)': { borderColor: k.primary, backgroundColor: k.primary },
    ':where(input[type="checkbox"]:checked)': { backgroundImage: mark("M3.5 8.3l3 3 6-6.6") },
    ':where(input[type="checkbox"]:indeterminate)': { backgroundImage: mark("M4 8h8") },
    ':where(input[type="checkbox"]:disabled)': { opacity: 0.4, cursor: "default" },
  };
}

function build(mode: "light" | "dark"): Theme {
  const k = mode === "light" ? lightTokens : darkTokens;
  const dark = mode === "dark";
  const contrast = dark ? "#000000" : "#ffffff";
  const hairline = `1px solid ${alpha(k.outlineVariant, 0.3)}`;
  return createTheme({
    palette: {
      mode,
      primary: { main: k.primary, light: dark ? "#ffffff" : "#333333", dark: dark ? "#e2e2e2" : "#000000", contrastText: k.onPrimary },
      secondary: { main: k.onSurfaceVariant, contrastText: k.surfaceContainerLowest },
      error: { main: k.error, contrastText: dark ? "#690005" : "#ffffff" },
      success: { main: k.success, contrastText: contrast },
      warning: { main: k.warning, contrastText: "#000000" },
      info: { main: k.info, contrastText: contrast },
      background: { default: k.background, paper: k.surfaceContainerLowest },
      text: { primary: k.onSurface, secondary: k.onSurfaceVariant, disabled: alpha(k.outline, 0.8) },
      divider: alpha(k.outlineVariant, dark ? 0.4 : 0.35),
      action: {
        hover: alpha(k.onSurface, 0.04), selected: alpha(k.onSurface, 0.08), focus: alpha(k.onSurface, 0.12),
        disabled: alpha(k.outline, 0.6), disabledBackground: k.surfaceContainerHighest,
      },
    },
    shape: { borderRadius: 4 },
    typography: {
      fontFamily: FONT_BODY, fontSize: 12,
      h1: { fontFamily: FONT_HEADLINE, fontSize: 28, fontWeight: 800, letterSpacing: "-0.04em" },
      h2: { fontFamily: FONT_HEADLINE, fontSize: 22, fontWeight: 800, letterSpacing: "-0.03em" },
      h3: { fontFamily: FONT_HEADLINE, fontSize: 18, fontWeight: 800, letterSpacing: "-0.02em" },
      h4: { fontFamily: FONT_HEADLINE, fontSize: 16, fontWeight: 800, letterSpacing: "-0.02em" },
      h5: { fontFamily: FONT_HEADLINE, fontSize: 14, fontWeight: 700, letterSpacing: "-0.01em" },
      h6: { fontFamily: FONT_HEADLINE, fontSize: 13, fontWeight: 700, letterSpacing: "-0.01em" },
      subtitle1: { fontSize: 13, fontWeight: 600 }, subtitle2: { fontSize: 12, fontWeight: 600 },
      body1: { fontSize: 13, lineHeight: 1.55 }, body2: { fontSize: 12, fontWeight: 500, lineHeight: 1.5 },
      caption: { fontSize: 11, lineHeight: 1.45 }, button: labelStyle, overline: labelStyle,
    },
    transitions: {
      easing: { easeInOut: EASE_CSS, easeOut: EASE_CSS, easeIn: EASE_CSS, sharp: EASE_CSS },
      duration: { shortest: 150, shorter: 150, short: 180, standard: 200, complex: 300, enteringScreen: 180, leavingScreen: 150 },
    },
    components: {
      MuiCssBaseline: {
        styleOverrides: {
          // The engine's own controls (scroll bars, pickers) follow the theme too.
          html: { colorScheme: mode },
          ...nativeCheckboxStyles(k),
          "*": { scrollbarWidth: "thin", scrollbarColor: `${alpha(k.outline, 0.2)} transparent` },
          "*::-webkit-scrollbar": { width: 4, height: 4 },
          "*::-webkit-scrollbar-thumb": { background: alpha(k.outline, 0.2), borderRadius: 4 },
          "*::-webkit-scrollbar-thumb:hover": { background: alpha(k.outline, 0.4) },
          ":focus-visible:not(input):not(textarea)": { outline: `2px solid ${k.primary}`, outlineOffset: 2 },
          "::selection": { background: alpha(k.primary, 0.15) },
          ".spin-animation": { animation: "quelt-spin 1s linear infinite" },
          "@keyframes quelt-spin": { from: { transform: "rotate(0deg)" }, to: { transform: "rotate(360deg)" } },
        },
      },
      MuiButtonBase: { defaultProps: { disableRipple: true } },
      MuiPaper: { defaultProps: { elevation: 0 }, styleOverrides: { root: { backgroundImage: "none" } } },
      MuiCard: { styleOverrides: { root: { borderRadius: 16, border: hairline } } },
      MuiDialog: {
        styleOverrides: {
          paper: { borderRadius: 16, border: hairline, boxShadow: `0px 30px 90px ${alpha("#000", dark ? 0.55 : 0.15)}` },
        },
      },
      MuiBackdrop: { styleOverrides: { root: { backgroundColor: alpha("#000", 0.4), backdropFilter: "blur(4px)" }, invisible: { backgroundColor: "transparent", backdropFilter: "none" } } },
      MuiPopover: { styleOverrides: { paper: { borderRadius: 12, border: hairline, boxShadow: `0px 30px 90px ${alpha("#000", dark ? 0.55 : 0.15)}` } } },
      MuiMenu: { styleOverrides: { paper: { borderRadius: 12 } } },
      MuiMenuItem: { styleOverrides: { root: { fontSize: 12, minHeight: 30 } } },
      MuiAlert: {
        styleOverrides: {
          root: { borderRadius: 12 },
          // A filled alert (the toasts) on its severity's own colour and text, in both themes: the
          // library's dark variant put white text on the pale dark-theme error colour.
          filled: ({ ownerState, theme }) => {
            const colour = theme.palette[ownerState.severity ?? "success"];
            return { backgroundColor: colour.main, color: colour.contrastText };
          },
        },
      },
      MuiButton: {
        defaultProps: { disableElevation: true },
        styleOverrides: {
          root: { ...labelStyle, borderRadius: 8, padding: "8px 16px", minHeight: 30, "&.Mui-disabled": { opacity: 0.4 } },
          sizeSmall: { minHeight: 26, fontSize: 10 }, sizeLarge: { minHeight: 36, fontSize: 11 },
          containedPrimary: { backgroundColor: k.primary, color: k.onPrimary, "&:hover": { backgroundColor: alpha(k.primary, 0.88) } },
          text: { color: k.onSurface, "&:hover": { backgroundColor: k.surfaceContainer } },
          outlined: { color: k.onSurface, borderColor: alpha(k.outlineVariant, 0.8), "&:hover": { backgroundColor: k.surfaceContainer } },
        },
      },
      MuiIconButton: { styleOverrides: { root: { borderRadius: 8 } } },
      MuiToggleButton: { styleOverrides: { root: { borderRadius: 8, ...labelStyle, padding: "4px 8px" } } },
      MuiOutlinedInput: {
        styleOverrides: {
          root: {
            borderRadius: 8, fontSize: 12, backgroundColor: k.surfaceContainerLow,
            "& .MuiOutlinedInput-notchedOutline": { borderColor: alpha(k.outlineVariant, 0.4) },
            "&:hover .MuiOutlinedInput-notchedOutline": { borderColor: alpha(k.outline, 0.5) },
            "&.Mui-focused .MuiOutlinedInput-notchedOutline": { borderColor: alpha(k.primary, 0.7), borderWidth: 1 },
            "&.Mui-error .MuiOutlinedInput-notchedOutline": { borderColor: k.error },
          },
        },
      },
      MuiTooltip: { styleOverrides: { tooltip: { backgroundColor: k.onSurface, color: k.surfaceContainerLowest, fontSize: 10, fontWeight: 700, borderRadius: 6 } } },
      MuiChip: { styleOverrides: { root: { height: 22, fontSize: 10.5, fontWeight: 700, borderRadius: 6 }, sizeSmall: { height: 20 } } },
      MuiListItemButton: {
        styleOverrides: {
          root: { borderRadius: 12, color: k.onSurfaceVariant, "&:hover": { backgroundColor: k.surfaceContainerLow }, "&.Mui-selected": { backgroundColor: k.surfaceContainerHigh, color: k.onSurface } },
        },
      },
      MuiTab: { styleOverrides: { root: { ...labelStyle, minHeight: 36 } } },
      MuiTabs: { styleOverrides: { root: { minHeight: 36 }, indicator: { height: 2, backgroundColor: k.primary } } },
      MuiLinearProgress: { styleOverrides: { root: { borderRadius: 4, backgroundColor: k.surfaceContainerHigh }, bar: { borderRadius: 4 } } },
      MuiSwitch: { styleOverrides: { track: { backgroundColor: k.outlineVariant, opacity: 1 } } },
      MuiAccordion: { styleOverrides: { root: { borderRadius: 12 } } },
    },
  });
}

export const lightTheme = build("light");
export const darkTheme = build("dark");
export const tokensOf = (theme: Theme): Tokens => (theme.palette.mode === "dark" ? darkTokens : lightTokens);
