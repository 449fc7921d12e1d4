// Draws the guide's parsed blocks and inline nodes as React elements: every text of the guide
// reaches the page as a text node, framed labels through the interface's dictionary.
import { Fragment, useState, type ReactNode } from "react";
import Box from "@mui/material/Box";
import Dialog from "@mui/material/Dialog";
import IconButton from "@mui/material/IconButton";
import Link from "@mui/material/Link";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import { alpha, useTheme } from "@mui/material/styles";
import CloseIcon from "@mui/icons-material/Close";
import InfoOutlined from "@mui/icons-material/InfoOutlined";
import LightbulbOutlined from "@mui/icons-material/LightbulbOutlined";
import WarningAmberOutlined from "@mui/icons-material/WarningAmberOutlined";
import type { CalloutKind, GuideBlock, GuideInline } from "../../guide/markdown/parser";
import type { Language, TFunction } from "../../lib/i18n";
import { FONT_MONO, labelStyle, tokensOf } from "../../lib/theme";
import { guideImage } from "./guide";

export interface GuideView {
  t: TFunction;
  language: Language;
  /** Opens a section of the shown document by id; anything else does nothing. */
  openSection: (id: string) => void;
}

const CALLOUTS: Record<CalloutKind, { label: string; Icon: typeof InfoOutlined; colour: "success" | "info" | "warning" }> = {
  tip: { label: "Tip", Icon: LightbulbOutlined, colour: "success" },
  note: { label: "Note", Icon: InfoOutlined, colour: "info" },
  warning: { label: "Important", Icon: WarningAmberOutlined, colour: "warning" },
};

function Inline({ nodes, view }: { nodes: GuideInline[]; view: GuideView }) {
  const theme = useTheme();
  const k = tokensOf(theme);
  return (
    <>
      {nodes.map((n, i) => {
        switch (n.type) {
          case "text":
            return <Fragment key={i}>{n.text}</Fragment>;
          case "strong":
            return <strong key={i}><Inline nodes={n.children} view={view} /></strong>;
          case "em":
            return <em key={i}><Inline nodes={n.children} view={view} /></em>;
          case "code":
            return (
              <Box key={i} component="code" sx={{ fontFamily: FONT_MONO, fontSize: "0.88em", px: 0.5, py: 0.1, borderRadius: 1, bgcolor: k.surfaceContainerHigh, overflowWrap: "anywhere" }}>
                {n.text}
              </Box>
            );
          case "ui":
            return (
              <Box key={i} component="span" data-guide="ui" sx={{ display: "inline", px: 0.6, py: 0.1, border: 1, borderColor: alpha(k.outline, 0.6), borderRadius: 1, bgcolor: k.surfaceContainerLow, fontWeight: 600, fontSize: "0.92em", whiteSpace: "normal", boxDecorationBreak: "clone", WebkitBoxDecorationBreak: "clone" }}>
                {view.t(n.text, n.values)}
              </Box>
            );
          case "keys":
            return (
              <Box key={i} component="span" sx={{ whiteSpace: "nowrap" }}>
                {n.keys.map((key, j) => (
                  <Fragment key={j}>
                    {j > 0 && <Box component="span" sx={{ mx: 0.25, color: "text.secondary" }}>+</Box>}
                    <Box component="kbd" sx={{ fontFamily: FONT_MONO, fontSize: "0.85em", px: 0.6, py: 0.1, border: 1, borderColor: alpha(k.outline, 0.7), borderBottomWidth: 2, borderRadius: 1, bgcolor: k.surfaceContainerLowest }}>
                      {key}
                    </Box>
                  </Fragment>
                ))}
              </Box>
            );
          case "link":
            if (n.href.startsWith("#")) {
              const id = n.href.slice(1);
              return (
                <Link key={i} href={n.href} onClick={(e) => (e.preventDefault(), view.openSection(id))} sx={{ color: "info.main" }}>
                  <Inline nodes={n.children} view={view} />
                </Link>
              );
            }
            return (
              <Link key={i} href={n.href} target="_blank" rel="noopener noreferrer" sx={{ color: "info.main" }}>
                <Inline nodes={n.children} view={view} />
              </Link>
            );
        }
      })}
    </>
  );
}

/** A picture of the guide: lazy, at most as wide as the text, opening full size on a click. */
export function GuideFigure({ name, caption, view }: { name: string; caption: string; view: GuideView }) {
  const [open, setOpen] = useState(false);
  const src = guideImage(view.language, name);
  return (
    <Box component="figure" sx={{ m: 0, my: 2 }}>
      <Tooltip title={view.t("Click the picture to see it full size")} placement="top">
        <Box
          component="img"
          src={src}
          alt={caption}
          loading="lazy"
          onClick={() => setOpen(true)}
          sx={{ display: "block", maxWidth: "100%", height: "auto", cursor: "zoom-in", borderRadius: 2, border: 1, borderColor: "divider" }}
        />
      </Tooltip>
      {caption !== "" && (
        <Typography component="figcaption" variant="caption" sx={{ display: "block", mt: 0.75, color: "text.secondary" }}>
          {caption}
        </Typography>
      )}
      <Dialog open={open} onClose={() => setOpen(false)} maxWidth={false} slotProps={{ paper: { "aria-label": caption || undefined, sx: { maxWidth: "95vw", m: 1 } } }}>
        <Box sx={{ position: "relative" }}>
          <IconButton aria-label={view.t("Close")} onClick={() => setOpen(false)} sx={{ position: "absolute", top: 8, right: 8, zIndex: 1, bgcolor: "background.paper", border: 1, borderColor: "divider", "&:hover": { bgcolor: "background.paper" } }}>
            <CloseIcon fontSize="small" />
          </IconButton>
          <Box sx={{ maxHeight: "90vh", overflow: "auto" }}>
            <Box component="img" src={src} alt={caption} sx={{ display: "block", maxWidth: "none" }} />
          </Box>
        </Box>
      </Dialog>
    </Box>
  );
}

function Callout({ kind, children, view }: { kind: CalloutKind; children: ReactNode; view: GuideView }) {
  const theme = useTheme();
  const { label, Icon, colour } = CALLOUTS[kind];
  const main = theme.palette[colour].main;
  return (
    <Box data-callout={kind} sx={{ my: 2, pl: 2, pr: 2, py: 1.5, borderLeft: 4, borderColor: main, borderRadius: 1, bgcolor: alpha(main, theme.palette.mode === "dark" ? 0.1 : 0.07) }}>
      <Box sx={{ display: "flex", alignItems: "center", gap: 0.75, mb: 0.5, color: main }}>
        <Icon sx={{ fontSize: 16 }} />
        <Typography component="span" sx={{ ...labelStyle, color: main }}>{view.t(label)}</Typography>
      </Box>
      <Box sx={FIRST_FLUSH}>{children}</Box>
    </Box>
  );
}

/** The first paragraph inside a list item or a call-out sits flush with its top. */
const FIRST_FLUSH = { "& > p:first-of-type": { mt: 0 }, "& > :last-child": { mb: 0 } };

export function GuideBlocks({ blocks, view }: { blocks: GuideBlock[]; view: GuideView }) {
  const theme = useTheme();
  const k = tokensOf(theme);
  return (
    <>
      {blocks.map((b, i) => {
        switch (b.type) {
          case "paragraph":
            return (
              <Typography key={i} component="p" variant="body1" sx={{ my: 1.25, fontSize: 14, lineHeight: 1.65 }}>
                <Inline nodes={b.content} view={view} />
              </Typography>
            );
          case "heading":
            return (
              <Typography key={i} component="h3" variant="h4" sx={{ mt: 3, mb: 1 }}>
                <Inline nodes={b.content} view={view} />
              </Typography>
            );
          case "list": {
            const items = b.items.map((item, j) => (
              <Box component="li" key={j} sx={{ my: 0.5, fontSize: 14, lineHeight: 1.65, ...FIRST_FLUSH, "& > p": { my: 0.75 } }}>
                <GuideBlocks blocks={item} view={view} />
              </Box>
            ));
            return b.ordered ? (
              <Box key={i} component="ol" start={b.start} sx={{ pl: 3.5, my: 1.25 }}>{items}</Box>
            ) : (
              <Box key={i} component="ul" sx={{ pl: 3.5, my: 1.25 }}>{items}</Box>
            );
          }
          case "table":
            return (
              <Box key={i} sx={{ overflowX: "auto", my: 2, border: 1, borderColor: "divider", borderRadius: 2 }}>
                <Box component="table" sx={{ borderCollapse: "collapse", width: "100%", fontSize: 13, "& td, & th": { textAlign: "left", verticalAlign: "top", px: 1.5, py: 1, borderBottom: 1, borderColor: "divider" }, "& tr:last-child td": { borderBottom: 0 }, "& td:first-of-type, & th:first-of-type": { minWidth: 140 } }}>
                  <Box component="thead" sx={{ bgcolor: k.surfaceContainerLow }}>
                    <tr>
                      {b.header.map((cell, j) => (
                        <Box component="th" key={j} sx={{ ...labelStyle, color: "text.secondary" }}>
                          <Inline nodes={cell} view={view} />
                        </Box>
                      ))}
                    </tr>
                  </Box>
                  <tbody>
                    {b.rows.map((row, r) => (
                      <tr key={r}>
                        {row.map((cell, j) => (
                          <td key={j}>
                            <Inline nodes={cell} view={view} />
                          </td>
                        ))}
                      </tr>
                    ))}
                  </tbody>
                </Box>
              </Box>
            );
          case "code":
            return (
              <Box key={i} component="pre" sx={{ fontFamily: FONT_MONO, fontSize: 12.5, p: 1.5, my: 2, borderRadius: 2, bgcolor: k.surfaceContainerLow, border: 1, borderColor: "divider", overflowX: "auto" }}>
                {b.text}
              </Box>
            );
          case "image":
            return <GuideFigure key={i} name={b.name} caption={b.caption} view={view} />;
          case "callout":
            return (
              <Callout key={i} kind={b.kind} view={view}>
                <GuideBlocks blocks={b.blocks} view={view} />
              </Callout>
            );
        }
      })}
    </>
  );
}
