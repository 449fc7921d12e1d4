import Box from "@mui/material/Box";
import { useTheme } from "@mui/material/styles";
import { tokensOf, FONT_BODY, FONT_HEADLINE } from "../lib/theme";

/** The maker's mark: a drawn logo of the given height and "Secure Data" in a capsule. */
export function BrandMark({ height = 16 }: { height?: number }) {
  const k = tokensOf(useTheme());
  const size = Math.max(10, Math.round(height / 2));
  return (
    <Box sx={{ display: "inline-flex", alignItems: "center", gap: `${Math.max(6, Math.round(0.35 * height))}px`, flexShrink: 0 }}>
      <Box component="span" role="img" aria-label="Quelt" sx={{ fontFamily: FONT_HEADLINE, fontWeight: 900, fontSize: height * 1.15, lineHeight: `${height}px`, height, letterSpacing: "-0.05em", color: k.onSurface }}>
        quelt
      </Box>
      <Box
        component="span"
        sx={{
          fontFamily: FONT_BODY, fontWeight: 800, letterSpacing: "0.1em", fontSize: size, lineHeight: 1, whiteSpace: "nowrap",
          padding: `${0.36 * size}px ${0.62 * size}px ${0.36 * size}px ${0.72 * size}px`,
          borderRadius: `${Math.round(0.45 * size)}px`, bgcolor: k.onSurface, color: k.surfaceContainerLowest,
        }}
      >
        SECURE DATA
      </Box>
    </Box>
  );
}
