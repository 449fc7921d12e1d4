// Small layout pieces of the backup forms: tiles, tile grids, section titles, group labels, the
// status line, the secret field and the multi-value field.
import { useState, type ReactNode } from "react";
import Autocomplete from "@mui/material/Autocomplete";
import Box from "@mui/material/Box";
import ButtonBase from "@mui/material/ButtonBase";
import Chip from "@mui/material/Chip";
import CircularProgress from "@mui/material/CircularProgress";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import CheckCircleOutline from "@mui/icons-material/CheckCircleOutline";
import { errorText } from "../../../lib/api";
import { useT } from "../../../lib/i18n";
import { uniqueEntries } from "./planRules";

export function Tile(props: { icon: ReactNode; label: string; hint: string; selected: boolean; disabled?: boolean; onClick(): void }) {
  return (
    <ButtonBase
      aria-pressed={props.selected}
      disabled={props.disabled}
      onClick={props.onClick}
      sx={{
        display: "flex", alignItems: "flex-start", justifyContent: "flex-start", gap: 1.25, p: 1.25, borderRadius: 1.5, textAlign: "left",
        border: 1, borderColor: props.selected ? "primary.main" : "divider", outline: props.selected ? "1px solid" : "none",
        outlineColor: "primary.main", bgcolor: props.selected ? "action.selected" : "background.paper", opacity: props.disabled ? 0.5 : 1,
        minWidth: 0, width: "100%", "&:hover": { borderColor: "primary.main" },
      }}
    >
      <Box sx={{ color: "primary.main", display: "flex", pt: 0.25 }}>{props.icon}</Box>
      <Box sx={{ minWidth: 0 }}>
        <Typography sx={{ fontSize: 13, fontWeight: 700, overflowWrap: "anywhere" }}>{props.label}</Typography>
        <Typography sx={{ fontSize: 12, color: "text.secondary", overflowWrap: "anywhere" }}>{props.hint}</Typography>
      </Box>
    </ButtonBase>
  );
}

export function TileGrid({ label, columns = 3, children }: { label: string; columns?: number; children: ReactNode }) {
  return (
    <Box role="group" aria-label={label} sx={{ display: "grid", gap: 1, gridTemplateColumns: { xs: "repeat(2, minmax(0, 1fr))", sm: `repeat(${columns}, minmax(0, 1fr))` } }}>
      {children}
    </Box>
  );
}

export const SectionTitle = ({ children }: { children: ReactNode }) => (
  <Typography component="h3" sx={{ fontSize: 13, fontWeight: 800, mt: 1, mb: 1 }}>
    {children}
  </Typography>
);

export const GroupLabel = ({ children }: { children: ReactNode }) => (
  <Typography sx={{ fontSize: 12, fontWeight: 700, color: "text.secondary", mt: 1, mb: 0.5 }}>{children}</Typography>
);

export function FieldGrid({ columns, children }: { columns: 2 | 3; children: ReactNode }) {
  return <Box sx={{ display: "grid", gap: 1.5, gridTemplateColumns: { xs: "minmax(0, 1fr)", sm: `repeat(${columns}, minmax(0, 1fr))` } }}>{children}</Box>;
}

/** A spinner while busy; else the error, else a success mark and text, else nothing. */
export function StatusLine({ busy, error, success }: { busy: boolean; error: string; success: string }) {
  const t = useT();
  if (busy) return <CircularProgress size={16} aria-label={t("Loading…")} />;
  if (error)
    return (
      <Typography role="alert" sx={{ fontSize: 12, color: "error.main", overflowWrap: "anywhere" }}>
        {error}
      </Typography>
    );
  if (!success) return null;
  return (
    <Box role="status" sx={{ display: "flex", alignItems: "center", gap: 0.75, color: "success.main" }}>
      <CheckCircleOutline fontSize="small" />
      <Typography sx={{ fontSize: 12, overflowWrap: "anywhere" }}>{success}</Typography>
    </Box>
  );
}

/** A password input whose text the caller holds; never filled by the browser. */
export function SecretField(props: { label: string; value: string; saved: boolean; onChange(v: string): void; disabled?: boolean }) {
  const t = useT();
  return (
    <TextField
      size="small"
      type="password"
      label={props.label}
      value={props.value}
      disabled={props.disabled}
      onChange={(e) => props.onChange(e.target.value)}
      placeholder={props.saved ? t("Saved; leave empty to keep it") : undefined}
      helperText={t("Kept in the operating system keychain")}
      autoComplete="new-password"
      slotProps={{ inputLabel: props.saved ? { shrink: true } : undefined }}
      fullWidth
    />
  );
}

/** Free entries as chips, with suggestions (each with an optional detail); stays open while picking. */
export function MultiValueField(props: {
  label: string;
  value: string[];
  options: { value: string; detail?: string }[];
  placeholder?: string;
  helperText?: string;
  onChange(values: string[]): void;
}) {
  const [input, setInput] = useState("");
  return (
    <Autocomplete
      multiple
      freeSolo
      disableCloseOnSelect
      size="small"
      options={props.options.map((o) => o.value)}
      value={props.value}
      inputValue={input}
      onInputChange={(_, v) => setInput(v)}
      onChange={(_, v) => props.onChange(uniqueEntries(v as string[]))}
      renderOption={(attrs, option) => {
        const { key, ...rest } = attrs as typeof attrs & { key: string };
        const detail = props.options.find((o) => o.value === option)?.detail;
        return (
          <li key={key} {...rest}>
            <Box sx={{ flex: 1, minWidth: 0, overflowWrap: "anywhere" }}>{option}</Box>
            {detail && <Typography sx={{ fontSize: 12, color: "text.secondary", ml: 1 }}>{detail}</Typography>}
          </li>
        );
      }}
      renderValue={(values, getItemProps) =>
        values.map((v, index) => {
          const { key, ...rest } = getItemProps({ index });
          return <Chip key={key} size="small" label={v} {...rest} />;
        })
      }
      renderInput={(params) => (
        <TextField {...params} label={props.label} placeholder={props.value.length === 0 ? props.placeholder : undefined} helperText={props.helperText} />
      )}
    />
  );
}

/** A number field that keeps what is typed while it has the focus and reports the clamped value. */
export function ClampedNumberField(props: { label: string; value: number; min: number; max: number; clamp(text: string): number; onChange(n: number): void }) {
  const [text, setText] = useState<string | null>(null);
  return (
    <TextField
      size="small"
      type="number"
      label={props.label}
      value={text ?? String(props.value)}
      onChange={(e) => {
        setText(e.target.value);
        props.onChange(props.clamp(e.target.value));
      }}
      onBlur={() => setText(null)}
      slotProps={{ htmlInput: { min: props.min, max: props.max } }}
    />
  );
}

/** A check the user starts: its answer, its error text and whether it runs; `clear` forgets both. */
export function useCheck<T>() {
  const [result, setResult] = useState<T | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const clear = () => {
    setResult(null);
    setError("");
  };
  const run = async (ask: () => Promise<unknown>) => {
    setBusy(true);
    clear();
    try {
      setResult((await ask()) as T);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return { result, error, busy, run, clear };
}
