import { useEffect, useRef, useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Checkbox from "@mui/material/Checkbox";
import CircularProgress from "@mui/material/CircularProgress";
import FormControlLabel from "@mui/material/FormControlLabel";
import Stack from "@mui/material/Stack";
import Table from "@mui/material/Table";
import TableBody from "@mui/material/TableBody";
import TableCell from "@mui/material/TableCell";
import TableHead from "@mui/material/TableHead";
import TableRow from "@mui/material/TableRow";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { BaseDialog } from "../../../components/BaseDialog";
import { errorText, versionsApi } from "../../../lib/api";
import { localeTag, useLanguage, useT } from "../../../lib/i18n";
import { toast } from "../../../lib/stores";
import { useTransferStore } from "../../../lib/transfers";
import type { VersionHistoryDialogProps } from "../dialogContracts";
import {
  MAX_HISTORY_PAGES, type ObjectVersion, type VersionPage, cursorRepeats, formatSize, localTime, restorable, versionState,
  versioningWarning,
} from "./rules";

type Busy = "load" | "restore" | null;

export function VersionHistoryDialog({ open, onClose, bucket, region, profileId, initialKey }: VersionHistoryDialogProps) {
  const t = useT();
  const locale = localeTag(useLanguage());
  const request = useRef(0);
  const [key, setKey] = useState(initialKey);
  const [pages, setPages] = useState<VersionPage[]>([]);
  const [page, setPage] = useState(0);
  const [selected, setSelected] = useState<ObjectVersion | null>(null);
  const [confirmed, setConfirmed] = useState(false);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);

  const forget = () => {
    setPages([]);
    setPage(0);
    setSelected(null);
    setConfirmed(false);
  };

  const load = async (further: boolean, forKey = key) => {
    const mine = ++request.current;
    const cursor = further ? (pages[pages.length - 1]?.next ?? null) : null;
    setBusy("load");
    setError(null);
    try {
      const answer = (await versionsApi.list(bucket, region, forKey, cursor, profileId)) as VersionPage;
      if (mine !== request.current) return;
      if (!further) {
        setPages([answer]);
        setPage(0);
      } else if (cursorRepeats(pages, answer.next)) {
        setError(t("History cursor repeated. Refresh history."));
      } else {
        setPages([...pages, answer]);
        setPage(pages.length);
      }
      setSelected(null);
      setConfirmed(false);
    } catch (e) {
      if (mine === request.current) setError(errorText(e));
    } finally {
      if (mine === request.current) setBusy(null);
    }
  };

  useEffect(() => {
    request.current++;
    forget();
    setError(null);
    setBusy(null);
    if (open) {
      setKey(initialKey);
      if (initialKey !== "" && !initialKey.endsWith("/")) void load(false, initialKey);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, bucket, region, profileId, initialKey]);

  const first = pages[0];
  const versioning = first?.versioning ?? "";
  const current = first?.versions.find((v) => v.is_latest);
  const shown = pages[page];
  const lastLoaded = page === pages.length - 1;
  const atLimit = pages.length >= MAX_HISTORY_PAGES;
  const nextDisabled = busy !== null || (lastLoaded && (shown?.next == null || atLimit));
  const warning = first ? versioningWarning(t, versioning) : null;

  const goTo = (n: number) => {
    setSelected(null);
    setConfirmed(false);
    if (n < pages.length) setPage(n);
    else void load(true);
  };

  const restore = async () => {
    if (!selected || !current) return;
    const mine = ++request.current;
    setBusy("restore");
    setError(null);
    try {
      await versionsApi.restore(bucket, region, key, selected.version_id, current.version_id, true, profileId);
      if (mine !== request.current) return;
      void useTransferStore.getState().refreshJobs();
      toast.success(t("Version restore queued. View progress in Uploads."));
      onClose();
    } catch (e) {
      if (mine !== request.current) return;
      setError(errorText(e));
      forget();
    } finally {
      if (mine === request.current) setBusy(null);
    }
  };

  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={busy === "restore"}
      maxWidth="lg"
      title={t("Version history")}
      actions={
        <>
          <Button onClick={onClose} disabled={busy === "restore"}>{t("Close")}</Button>
          <Button
            variant="contained"
            disabled={!selected || !current || !confirmed || busy !== null || versioning !== "Enabled"}
            onClick={() => void restore()}
          >
            {t("Restore selected version")}
          </Button>
        </>
      }
    >
      <Stack spacing={2}>
        <Stack direction={{ xs: "column", sm: "row" }} spacing={1} alignItems={{ sm: "flex-start" }}>
          <TextField
            size="small"
            fullWidth
            label={t("Exact object key")}
            value={key}
            helperText={t("Enter the full key, including folders, to find existing or deleted objects.")}
            onChange={(e) => {
              setKey(e.target.value);
              request.current++;
              setBusy(null);
              forget();
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter" && key !== "" && busy === null) void load(false);
            }}
            slotProps={{ htmlInput: { autoCapitalize: "off", autoCorrect: "off", spellCheck: false } }}
          />
          <Button variant="outlined" sx={{ flexShrink: 0, mt: { sm: 0.25 } }} disabled={key === "" || busy !== null} onClick={() => void load(false)}>
            {pages.length > 0 ? t("Refresh") : t("Load history")}
          </Button>
        </Stack>
        <Typography variant="body2" sx={{ fontFamily: "monospace", overflowWrap: "anywhere" }}>
          {t("Object: s3://{bucket}/{key}", { bucket, key })}
        </Typography>
        {busy && (
          <Stack direction="row" spacing={1.5} alignItems="center">
            <CircularProgress size={18} />
            <Typography>{busy === "load" ? t("Reading version history...") : t("Checking the selected version and queueing restore...")}</Typography>
          </Stack>
        )}
        {error && <Alert severity="error">{error}</Alert>}
        {warning && <Alert severity="warning">{warning}</Alert>}
        {current?.is_delete_marker && (
          <Alert severity="info">{t("This object is currently deleted. Select an older data version to recover its contents without removing the delete marker.")}</Alert>
        )}
        {shown &&
          (shown.versions.length === 0 ? (
            <Typography color="text.secondary">{t("No versions found for this exact key on this page.")}</Typography>
          ) : (
            <Box sx={{ overflowX: "auto" }}>
              <Table size="small" aria-label={t("Object versions")}>
                <TableHead>
                  <TableRow>
                    <TableCell>{t("Version ID")}</TableCell>
                    <TableCell>{t("State")}</TableCell>
                    <TableCell>{t("Modified")}</TableCell>
                    <TableCell>{t("Size")}</TableCell>
                    <TableCell>{t("Restore")}</TableCell>
                  </TableRow>
                </TableHead>
                <TableBody>
                  {shown.versions.map((v) => {
                    const isSelected = selected?.version_id === v.version_id && selected.is_delete_marker === v.is_delete_marker;
                    return (
                      <TableRow key={`${v.version_id}:${v.is_delete_marker}`} selected={isSelected}>
                        <TableCell sx={{ fontFamily: "monospace", overflowWrap: "anywhere", maxWidth: 280 }}>{v.version_id}</TableCell>
                        <TableCell>{t(versionState(v))}</TableCell>
                        <TableCell>{localTime(v.modified, locale) ?? t("Not provided")}</TableCell>
                        <TableCell>
                          {v.size === null ? <span aria-label={t("Not applicable")}>{t("N/A")}</span> : formatSize(v.size)}
                        </TableCell>
                        <TableCell>
                          <Button
                            size="small"
                            variant={isSelected ? "contained" : "outlined"}
                            aria-label={t("Select version {id}", { id: v.version_id })}
                            aria-pressed={isSelected}
                            disabled={busy !== null || !restorable(v, current, versioning)}
                            onClick={() => {
                              setSelected(v);
                              setConfirmed(false);
                            }}
                          >
                            {isSelected ? t("Selected") : t("Select")}
                          </Button>
                        </TableCell>
                      </TableRow>
                    );
                  })}
                </TableBody>
              </Table>
            </Box>
          ))}
        {pages.length > 0 && (
          <Stack direction="row" spacing={1} alignItems="center" justifyContent="flex-end">
            <Button size="small" disabled={page === 0 || busy !== null} onClick={() => goTo(page - 1)}>{t("Previous")}</Button>
            <Typography variant="body2">{t("Page {page}", { page: page + 1 })}</Typography>
            <Button size="small" disabled={nextDisabled} onClick={() => goTo(page + 1)}>{t("Next")}</Button>
          </Stack>
        )}
        {atLimit && pages[pages.length - 1]?.next && (
          <Alert severity="info">{t("Loaded the 10,000-entry history limit. Use your provider's tools to inspect older versions.")}</Alert>
        )}
        {selected && (
          <Stack spacing={0.5}>
            <Typography sx={{ fontWeight: 700, overflowWrap: "anywhere" }}>{t("Restore version: {id}", { id: selected.version_id })}</Typography>
            <FormControlLabel
              control={<Checkbox checked={confirmed} onChange={(e) => setConfirmed(e.target.checked)} />}
              label={t("Create a new current version from the selected contents. Existing versions and delete markers will not be deleted.")}
            />
          </Stack>
        )}
        <Typography variant="body2" color="text.secondary">
          {t("Restores contents and content metadata. For an existing object, current permissions, tags, encryption and retention are kept; for a deleted object, bucket defaults apply. Uses temporary disk space and this computer's connection. Request and transfer charges may apply.")}
        </Typography>
      </Stack>
    </BaseDialog>
  );
}
