// The self-update as the window shows it: one banner while an update installs, waits for a
// restart or has just been installed; the release notes; and the question when a restart would
// stop running work.
import { useEffect, useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import IconButton from "@mui/material/IconButton";
import LinearProgress from "@mui/material/LinearProgress";
import Typography from "@mui/material/Typography";
import CloseIcon from "@mui/icons-material/Close";
import { BaseDialog } from "../BaseDialog";
import { errorText } from "../../lib/api";
import { t as tNow, useLanguage, useT, type TFunction } from "../../lib/i18n";
import { isDesktopApp, listen } from "../../lib/ipc";
import { notesFor, restartToUpdate, toast, updateApi, useUpdateStore, type UpdateStatus } from "../../lib/stores";

interface Installed {
  version: string;
  notes?: string | null;
}
type Phase = NonNullable<UpdateStatus["phase"]> & { notes?: string | null };

/** Keeps the update store current: the first status, "update://changed" and "update://confirm". */
export function useUpdateEvents(): void {
  useEffect(() => {
    if (!isDesktopApp()) return;
    let live = true;
    // An event is newer than the first status: an answer that arrives after one is dropped.
    let changed = false;
    const offs: (() => void)[] = [];
    updateApi.status().then(
      (v) => live && !changed && useUpdateStore.getState().setView(v),
      (e) => console.warn("Update status unavailable:", e),
    );
    const keep = (p: Promise<() => void>) => p.then((off) => (live ? offs.push(off) : off()), (e) => console.error("Could not listen for updates:", e));
    keep(
      listen<UpdateStatus>("update://changed", (v) => {
        changed = true;
        if (live) useUpdateStore.getState().setView(v);
      }),
    );
    keep(listen("update://confirm", () => live && void restart()));
    return () => {
      live = false;
      offs.splice(0).forEach((f) => f());
    };
  }, []);
}

const failed = (e: unknown) => toast.error(tNow("Update not installed"), errorText(e));

async function restart() {
  try {
    await restartToUpdate();
  } catch (e) {
    failed(e);
  }
}

export function busyText(t: TFunction, backups: number, transfers: number): string {
  if (backups > 0 && transfers > 0) return t("{backups} backup or restore run(s) and {transfers} transfer(s) are running.", { backups, transfers });
  if (backups > 0) return t("{backups} backup or restore run(s) are running.", { backups });
  return t("{transfers} transfer(s) are running.", { transfers });
}

/** Which banner shows, if any. */
export function bannerOf(view: UpdateStatus | null, laterFor: string | null): { kind: "installing" | "ready"; phase: Phase } | { kind: "installed"; installed: Installed } | null {
  const phase = view?.phase as Phase | undefined;
  if (phase?.state === "installing") return { kind: "installing", phase };
  if (phase?.state === "ready" && phase.version !== laterFor) return { kind: "ready", phase };
  const installed = view?.installed as Installed | null | undefined;
  if (installed && typeof installed.version === "string") return { kind: "installed", installed };
  return null;
}

export function WhatsNewDialog({ version, notes, onClose }: { version: string; notes: string; onClose: () => void }) {
  const t = useT();
  return (
    <BaseDialog open onClose={onClose} title={t("What's new in version {version}", { version })} actions={<Button onClick={onClose}>{t("Close")}</Button>}>
      <Typography component="div" sx={{ whiteSpace: "pre-wrap", overflowWrap: "anywhere" }}>{notes}</Typography>
    </BaseDialog>
  );
}

export function UpdateBanner() {
  const t = useT();
  const language = useLanguage();
  const view = useUpdateStore((s) => s.view);
  const laterFor = useUpdateStore((s) => s.laterFor);
  const confirm = useUpdateStore((s) => s.confirm);
  const [notes, setNotes] = useState<{ version: string; notes: string } | null>(null);
  useUpdateEvents();
  const store = useUpdateStore.getState;
  const banner = bannerOf(view, laterFor);
  const installed = view?.installed as Installed | null | undefined;

  const dismiss = () => updateApi.dismissInstalled().then((v) => store().setView(v), () => undefined);
  const installWhenIdle = (enabled: boolean) =>
    updateApi.installWhenIdle(enabled).then((v) => store().setView(v), enabled ? failed : () => undefined);
  const closeNotes = () => {
    if (installed && notes && notes.version === installed.version) void dismiss();
    setNotes(null);
  };

  let content = null;
  if (banner?.kind === "installing") {
    content = (
      <Alert severity="info" role="status" sx={{ borderRadius: 0, "& .MuiAlert-message": { flex: 1 } }}>
        {t("Installing version {version}. Quelt Secure Data will start again by itself.", { version: banner.phase.version })}
        <LinearProgress sx={{ mt: 1 }} />
      </Alert>
    );
  } else if (banner?.kind === "ready") {
    const readyNotes = notesFor(banner.phase.notes, language);
    const version = banner.phase.version ?? "";
    const waiting = view?.install_when_idle === true;
    content = (
      <Alert
        severity="info"
        sx={{ borderRadius: 0, alignItems: "center" }}
        action={
          <Box sx={{ display: "flex", gap: 1, flexWrap: "wrap" }}>
            {readyNotes && <Button size="small" color="inherit" onClick={() => setNotes({ version, notes: readyNotes })}>{t("What's new")}</Button>}
            {waiting ? (
              <Button size="small" color="inherit" onClick={() => void installWhenIdle(false)}>{t("Cancel")}</Button>
            ) : (
              <Button size="small" color="inherit" onClick={() => store().later(version)}>{t("Later")}</Button>
            )}
            <Button size="small" variant="contained" onClick={() => void restart()}>{t("Restart to update")}</Button>
          </Box>
        }
      >
        {waiting
          ? t("Version {version} will install when the running backups and transfers finish.", { version })
          : t("Version {version} of Quelt Secure Data is downloaded and ready.", { version })}
      </Alert>
    );
  } else if (banner?.kind === "installed") {
    const installedNotes = notesFor(banner.installed.notes, language);
    content = (
      <Alert
        severity="success"
        sx={{ borderRadius: 0, alignItems: "center" }}
        action={
          <Box sx={{ display: "flex", gap: 1, alignItems: "center" }}>
            {installedNotes && <Button size="small" color="inherit" onClick={() => setNotes({ version: banner.installed.version, notes: installedNotes })}>{t("What's new")}</Button>}
            <Button size="small" color="inherit" onClick={() => void dismiss()}>{t("OK")}</Button>
            <IconButton size="small" color="inherit" title={t("Close")} aria-label={t("Close")} onClick={() => void dismiss()}><CloseIcon fontSize="small" /></IconButton>
          </Box>
        }
      >
        {t("Quelt Secure Data was updated to version {version}.", { version: banner.installed.version })}
      </Alert>
    );
  }

  return (
    <>
      {content && <Box data-testid="update-banner">{content}</Box>}
      {notes && <WhatsNewDialog version={notes.version} notes={notes.notes} onClose={closeNotes} />}
      {confirm && (
        <BaseDialog
          open
          onClose={() => store().setConfirm(null)}
          title={t("Work is running")}
          actions={
            <>
              <Button onClick={() => store().setConfirm(null)}>{t("Cancel")}</Button>
              <Button color="warning" onClick={() => {
                store().setConfirm(null);
                updateApi.install().then((v) => store().setView(v), failed);
              }}>{t("Restart now")}</Button>
              <Button variant="contained" autoFocus onClick={() => {
                store().setConfirm(null);
                void installWhenIdle(true);
              }}>{t("Update when they finish")}</Button>
            </>
          }
        >
          <Typography sx={{ mb: 1 }}>{busyText(t, confirm.backups, confirm.transfers)}</Typography>
          <Typography>{t("Restarting now stops them. Quelt Secure Data can install the update as soon as they finish.")}</Typography>
        </BaseDialog>
      )}
    </>
  );
}
