import { useEffect, useRef, useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Chip from "@mui/material/Chip";
import MenuItem from "@mui/material/MenuItem";
import Stack from "@mui/material/Stack";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { BaseDialog } from "../../../components/BaseDialog";
import { copyToClipboard, errorText, objectApi } from "../../../lib/api";
import { localeTag, useLanguage, useT } from "../../../lib/i18n";
import type { PresignedUrlDialogProps } from "../dialogContracts";
import { LIFETIMES, UNITS, customSeconds, durationText, lifetimeProblem, nameOfKey } from "./rules";

const CUSTOM = "custom";

export function PresignedUrlDialog({ open, onClose, bucket, region, objectKey }: PresignedUrlDialogProps) {
  const t = useT();
  const locale = localeTag(useLanguage());
  const request = useRef(0);
  const [choice, setChoice] = useState<string>("3600");
  const [custom, setCustom] = useState("");
  const [unit, setUnit] = useState(3_600);
  const [link, setLink] = useState<{ url: string; seconds: number; expires: number } | null>(null);
  const [generating, setGenerating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState<"no" | "yes" | "failed">("no");

  useEffect(() => {
    request.current++;
    setChoice("3600");
    setCustom("");
    setUnit(3_600);
    setLink(null);
    setGenerating(false);
    setError(null);
    setCopied("no");
  }, [open]);

  useEffect(() => {
    if (copied !== "yes") return;
    const timer = setTimeout(() => setCopied("no"), 2_000);
    return () => clearTimeout(timer);
  }, [copied]);

  const seconds = choice === CUSTOM ? customSeconds(custom, unit) : Number(choice);
  const generate = async () => {
    const problem = lifetimeProblem(t, seconds);
    if (problem) {
      setError(problem);
      return;
    }
    const mine = ++request.current;
    setGenerating(true);
    setError(null);
    const requestedAt = Date.now();
    try {
      const url = await objectApi.getPresignedUrl(bucket, region, objectKey, seconds);
      if (mine === request.current) setLink({ url, seconds, expires: requestedAt + seconds * 1_000 });
    } catch (e) {
      if (mine === request.current) setError(t("Failed to generate URL: {error}", { error: errorText(e) }));
    } finally {
      if (mine === request.current) setGenerating(false);
    }
  };

  const copy = async () => {
    if (!link) return;
    try {
      await copyToClipboard(link.url);
      setCopied("yes");
    } catch {
      setCopied("failed");
    }
  };

  const [before, after] = t("Generate a temporary URL that allows anyone with the link to access {name}").split("{name}");
  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      title={t("Generate Presigned URL")}
      actions={
        link ? (
          <>
            <Button onClick={() => setLink(null)}>{t("Generate Another")}</Button>
            <Button onClick={onClose}>{t("Close")}</Button>
          </>
        ) : (
          <>
            <Button onClick={onClose}>{t("Cancel")}</Button>
            <Button variant="contained" disabled={generating || (choice === CUSTOM && custom.trim() === "")} onClick={() => void generate()}>
              {generating ? t("Generating...") : t("Generate URL")}
            </Button>
          </>
        )
      }
    >
      <Stack spacing={2}>
        <Typography sx={{ overflowWrap: "anywhere", fontFeatureSettings: '"calt" 0' }}>
          {before}
          <Box component="span" sx={{ fontFamily: "monospace", fontWeight: 700 }}>{nameOfKey(objectKey)}</Box>
          {after}
        </Typography>
        {error && <Alert severity="error">{error}</Alert>}
        {!link ? (
          <>
            <TextField select size="small" label={t("URL Expires In")} value={choice} onChange={(e) => setChoice(e.target.value)}>
              {LIFETIMES.map((l) => (
                <MenuItem key={l.seconds} value={String(l.seconds)}>{t(l.label)}</MenuItem>
              ))}
              <MenuItem value={CUSTOM}>{t("Custom")}</MenuItem>
            </TextField>
            {choice === CUSTOM && (
              <Stack direction="row" spacing={1}>
                <TextField size="small" type="number" label={t("Custom Duration")} value={custom} onChange={(e) => setCustom(e.target.value)} sx={{ flex: 1 }} />
                <TextField select size="small" label={t("Unit")} value={unit} onChange={(e) => setUnit(Number(e.target.value))} sx={{ width: 160 }}>
                  {UNITS.map((u) => (
                    <MenuItem key={u.seconds} value={u.seconds}>{t(u.label)}</MenuItem>
                  ))}
                </TextField>
              </Stack>
            )}
            <Alert severity="info">
              {t("The maximum expiry for presigned URLs is 7 days for most AWS credential types. URLs generated with temporary credentials (STS) may have shorter limits.")}
            </Alert>
          </>
        ) : (
          <>
            <Stack direction="row" spacing={1} alignItems="flex-start">
              <TextField
                size="small"
                fullWidth
                multiline
                maxRows={4}
                label={t("Presigned URL")}
                value={link.url}
                slotProps={{ htmlInput: { readOnly: true, style: { fontFamily: "monospace", fontSize: 12 } } }}
              />
              <Button variant="contained" sx={{ flexShrink: 0 }} onClick={() => void copy()}>
                {copied === "yes" ? t("Copied!") : t("Copy URL")}
              </Button>
            </Stack>
            {copied === "failed" && <Alert severity="error">{t("Failed to copy to clipboard")}</Alert>}
            <Box>
              <Chip size="small" label={t("Requested lifetime: {duration}", { duration: durationText(t, link.seconds) })} />
            </Box>
            <Typography variant="body2" color="text.secondary">
              {t("Requested expiry: {time}. Temporary credentials can expire sooner.", { time: new Date(link.expires).toLocaleString(locale) })}
            </Typography>
            <Alert severity="warning">{t("Anyone with this URL can access this object until it expires. Share carefully.")}</Alert>
          </>
        )}
      </Stack>
    </BaseDialog>
  );
}
