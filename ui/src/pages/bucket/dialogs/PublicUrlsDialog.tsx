import { useEffect, useRef, useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import Pagination from "@mui/material/Pagination";
import Stack from "@mui/material/Stack";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { BaseDialog } from "../../../components/BaseDialog";
import { copyToClipboard, dialogApi as publicLinksApi, errorText } from "../../../lib/api";
import { t as tNow, useT } from "../../../lib/i18n";
import type { PublicUrlsDialogProps } from "../dialogContracts";
import { validateHttpUrl } from "../import/urlImports";

const PAGE_SIZE = 10;

/** The check of an edited public link: an http(s) link without a query part; an empty text when usable. */
export function publicUrlProblem(value: string): string {
  const problem = validateHttpUrl(value);
  if (problem) return problem;
  return new URL(value).search !== "" || value.includes("?")
    ? tNow("Use a public URL without query parameters. Generate signed links separately.")
    : "";
}

/** How a check ended: the object answered, it answered with another status, or the request failed. */
interface Check {
  severity: "success" | "warning" | "error";
  text: string;
}

// The command answers a sentence for any status; only this one says the object answered 2xx.
const CHECK_SUCCEEDED = "Anonymous HEAD request succeeded.";

export function PublicUrlsDialog({ open, onClose, bucket, region, keys, profileId }: PublicUrlsDialogProps) {
  const t = useT();
  const request = useRef(0);
  const [defaults, setDefaults] = useState<string[] | null>(null);
  const [values, setValues] = useState<string[]>([]);
  const [checks, setChecks] = useState<Record<number, Check>>({});
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const [page, setPage] = useState(1);

  useEffect(() => {
    const mine = ++request.current;
    setDefaults(null);
    setValues([]);
    setChecks({});
    setLoadError(null);
    setError(null);
    setBusy(false);
    setCopied(false);
    setPage(1);
    if (!open) return;
    publicLinksApi
      .publicUrls(bucket, region, keys, profileId)
      .then((links) => {
        if (mine !== request.current) return;
        setDefaults(links);
        setValues(links);
      })
      .catch((e) => mine === request.current && setLoadError(errorText(e)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, bucket, region, profileId, keys.join("\n")]);

  const problems = values.map(publicUrlProblem);
  const allValid = values.length === keys.length && problems.every((p) => p === "");

  const edit = (i: number, value: string) => {
    setValues(values.map((v, j) => (j === i ? value : v)));
    const rest = { ...checks };
    delete rest[i];
    setChecks(rest);
    setCopied(false);
  };

  const copyAll = async () => {
    const mine = request.current;
    setBusy(true);
    setError(null);
    try {
      const overrides = Object.fromEntries(keys.map((k, i) => [k, values[i]!]));
      const links = await publicLinksApi.publicUrls(bucket, region, keys, profileId, overrides);
      if (mine !== request.current) return;
      await copyToClipboard(links.join("\n"));
      setCopied(true);
    } catch (e) {
      if (mine === request.current) setError(errorText(e));
    } finally {
      if (mine === request.current) setBusy(false);
    }
  };

  const check = async (i: number) => {
    const mine = request.current;
    setBusy(true);
    try {
      const text = await publicLinksApi.checkPublicUrl(bucket, region, keys[i]!, profileId, values[i]!);
      if (mine === request.current) setChecks((c) => ({ ...c, [i]: { severity: text.startsWith(CHECK_SUCCEEDED) ? "success" : "warning", text } }));
    } catch (e) {
      if (mine === request.current) setChecks((c) => ({ ...c, [i]: { severity: "error", text: errorText(e) } }));
    } finally {
      if (mine === request.current) setBusy(false);
    }
  };

  const pageCount = Math.ceil(keys.length / PAGE_SIZE);
  const from = (page - 1) * PAGE_SIZE;
  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      maxWidth="md"
      title={keys.length === 1 ? t("Copy public URL") : t("Copy public URLs")}
      actions={
        <>
          <Button onClick={onClose}>{t("Close")}</Button>
          <Button variant="contained" disabled={busy || !allValid || defaults === null} onClick={() => void copyAll()}>
            {copied ? t("Copied") : keys.length === 1 ? t("Copy URL") : t("Copy {count} URLs", { count: keys.length })}
          </Button>
        </>
      }
    >
      <Stack spacing={2}>
        <Typography variant="body2">
          {t("Connection and bucket settings provide defaults. You can change any URL below for this copy only, including its host and path. Multiple URLs are copied one per line.")}
        </Typography>
        <Alert severity="info">
          {t("These links do not grant access. Files must already be public through S3 or your CDN. Access checks send an anonymous HEAD request only when you choose Check access.")}
        </Alert>
        {loadError && <Alert severity="error">{loadError}</Alert>}
        {error && <Alert severity="error">{error}</Alert>}
        {busy && (
          <Stack direction="row" spacing={1.5} alignItems="center">
            <CircularProgress size={18} />
            <Typography>{t("Working...")}</Typography>
          </Stack>
        )}
        {!defaults && !loadError && (
          <Stack direction="row" spacing={1.5} alignItems="center">
            <CircularProgress size={18} />
            <Typography>{t("Loading...")}</Typography>
          </Stack>
        )}
        {defaults &&
          keys.slice(from, from + PAGE_SIZE).map((key, n) => {
            const i = from + n;
            const problem = problems[i] ?? "";
            const result = checks[i];
            return (
              <Box key={key} sx={{ border: 1, borderColor: "divider", borderRadius: 1, p: 1.5 }}>
                <Typography variant="body2" sx={{ fontFamily: "monospace", overflowWrap: "anywhere", mb: 1 }}>{key}</Typography>
                <TextField
                  size="small"
                  fullWidth
                  label={t("Public URL {number}", { number: i + 1 })}
                  value={values[i] ?? ""}
                  error={problem !== ""}
                  helperText={problem || " "}
                  onChange={(e) => edit(i, e.target.value)}
                  slotProps={{ htmlInput: { spellCheck: false, autoCapitalize: "off" } }}
                />
                <Stack direction="row" spacing={1} sx={{ mt: 0.5 }}>
                  <Button size="small" variant="outlined" disabled={busy || problem !== ""} onClick={() => void check(i)}>
                    {t("Check access")}
                  </Button>
                  {values[i] !== defaults[i] && (
                    <Button size="small" onClick={() => edit(i, defaults[i]!)}>{t("Reset to connection default")}</Button>
                  )}
                </Stack>
                {result && (
                  <Alert severity={result.severity} sx={{ mt: 1, overflowWrap: "anywhere" }}>{result.text}</Alert>
                )}
              </Box>
            );
          })}
        {defaults && pageCount > 1 && (
          <Pagination count={pageCount} page={page} onChange={(_e, p) => setPage(p)} size="small" sx={{ alignSelf: "center" }} />
        )}
      </Stack>
    </BaseDialog>
  );
}
