// The "Backup & recovery" page (route "/sync"): loads every backup list, keeps it fresh from the
// back end's events, shows the five tabs and owns every dialog of the backup side. It keeps no
// data of its own: each visit starts on the plans tab with a fresh load.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import Paper from "@mui/material/Paper";
import Stack from "@mui/material/Stack";
import Tab from "@mui/material/Tab";
import Tabs from "@mui/material/Tabs";
import Typography from "@mui/material/Typography";
import AddOutlined from "@mui/icons-material/AddOutlined";
import RestoreOutlined from "@mui/icons-material/RestoreOutlined";
import { BaseDialog } from "../../components/BaseDialog";
import { errorText, fileDialogs, isDesktopApp, SYNC_CHANGED_EVENT, SYNC_PROGRESS_EVENT, syncJobsApi } from "../../lib/api";
import { useNow } from "../../lib/clock";
import { useT } from "../../lib/i18n";
import { listen } from "../../lib/ipc";
import { toast, useProfileStore } from "../../lib/stores";
import { GuideHelpButton } from "../guide/GuideHelpButton";
import { ConfirmDialog } from "../transfers/destination";
import { useCollectorStore } from "./collectors";
import { ConnectionsTab, PlanEditorDialog } from "./editor";
import { GuardReviewDialog } from "./GuardReview";
import { HistoryTab } from "./HistoryTab";
import { runningRestores } from "./history";
import { connectionUsers, protectionKeys } from "./listRules";
import { createLoader, type LoadOutcome } from "./loader";
import { PlanList, type PlanActions } from "./PlanList";
import { usePreparedPlanStore } from "./prepared";
import { useRunProgressStore } from "./progress";
import { RunProgressLine } from "./ProgressLine";
import { ReportsPanel } from "./ReportsPanel";
import { EncryptedRestoreDialog, ImportKeyFileDialog, RestoreFromStorageDialog, RestoreTab } from "./RestoreTab";
import { keyFileName, keyFilePlace, KEY_FILE_EXTENSION } from "./restoreRules";
import { placeLabel } from "./rules";
import type {
  BackupSettings, BucketProtection, ConnectionSummary, EngineStatus, PlanSpec, PlanSummary, ProfileRef, Reporting, RepositorySummary, RunRecord, SyncProgress,
} from "./types";

export type BackupTab = "plans" | "restore" | "reports" | "connections" | "history";
const TABS: BackupTab[] = ["plans", "restore", "reports", "connections", "history"];
const TAB_LABEL_SEPARATOR = "\u0000";

/**
 * The tab strip, drawn again only when its tab or a label changes: the strip measures itself
 * after each of its renders, and with a long plan list every such measurement laid out the whole
 * page, once per progress event or clock tick.
 */
const PageTabs = memo(function PageTabs({ tab, labels, onChange }: { tab: BackupTab; labels: string; onChange(tab: BackupTab): void }) {
  const texts = labels.split(TAB_LABEL_SEPARATOR);
  return (
    <Tabs value={tab} onChange={(_, v: BackupTab) => onChange(v)} variant="scrollable" scrollButtons="auto" allowScrollButtonsMobile sx={{ mt: 2, borderBottom: 1, borderColor: "divider" }}>
      {TABS.map((name, i) => (
        <Tab key={name} value={name} label={texts[i]} sx={{ textTransform: "none" }} />
      ))}
    </Tabs>
  );
});

type Editor = { plan?: PlanSummary; prepared?: Partial<PlanSpec> } | null;
type Confirmation =
  | { kind: "job"; plan: PlanSummary }
  | { kind: "connection"; connection: ConnectionSummary }
  /** A connection that plans use: nothing to ask, only who uses it. */
  | { kind: "connection-used"; connection: ConnectionSummary; plans: string[] }
  | { kind: "repository"; repository: RepositorySummary }
  | null;
type EncryptedRestore = { repositoryId: string | null } | null;


export function BackupPage() {
  const t = useT();
  const storeProfiles = useProfileStore((s) => s.profiles);
  const profiles: ProfileRef[] = useMemo(() => storeProfiles.map((p) => ({ id: p.id, name: p.name })), [storeProfiles]);
  // Collector names appear in source labels: a changed list redraws them.
  const collectors = useCollectorStore((s) => s.collectors);

  const [tab, setTab] = useState<BackupTab>("plans");
  const [plans, setPlans] = useState<PlanSummary[] | null>(null);
  const [connections, setConnections] = useState<ConnectionSummary[]>([]);
  const [history, setHistory] = useState<RunRecord[]>([]);
  const [repositories, setRepositories] = useState<RepositorySummary[]>([]);
  const [settings, setSettings] = useState<BackupSettings | null>(null);
  const [engine, setEngine] = useState<EngineStatus | null>(null);
  const [loadError, setLoadError] = useState("");
  const [editor, setEditor] = useState<Editor>(null);
  const [review, setReview] = useState<{ planId: string; targetId: string } | null>(null);
  const [confirm, setConfirm] = useState<Confirmation>(null);
  const [restoreOpen, setRestoreOpen] = useState(false);
  const [encryptedRestore, setEncryptedRestore] = useState<EncryptedRestore>(null);
  const [importOpen, setImportOpen] = useState(false);
  const [filter, setFilter] = useState<string | null>(null);
  const [protection, setProtection] = useState<ReadonlyMap<string, BucketProtection | null>>(() => new Map());
  // Taken again with every list that shows times, so a run that has just ended is in the past.
  const now = useNow(plans, repositories);

  const shown = useRef(true);
  const apply = useCallback((outcome: LoadOutcome) => {
    const { lists } = outcome;
    if (lists.plans) setPlans(lists.plans);
    if (lists.connections) setConnections(lists.connections);
    if (lists.history) setHistory(lists.history);
    if (lists.repositories) setRepositories(lists.repositories);
    if (lists.settings) setSettings(lists.settings);
    if (outcome.error === undefined) return;
    void useCollectorStore.getState().load();
    setLoadError(outcome.error);
  }, []);
  const reload = useMemo(
    () =>
      createLoader(
        {
          plans: () => syncJobsApi.listJobs() as Promise<PlanSummary[]>,
          connections: () => syncJobsApi.listConnections() as Promise<ConnectionSummary[]>,
          history: () => syncJobsApi.history(null) as Promise<RunRecord[]>,
          repositories: () => syncJobsApi.listRepositories() as Promise<RepositorySummary[]>,
          settings: () => syncJobsApi.getSettings() as Promise<BackupSettings>,
        },
        apply,
        () => shown.current,
        errorText,
      ),
    [apply],
  );

  // The lists are asked for as soon as the page is in place, before it is first painted (their
  // answers take longer than the painting). A mount undone at once, as in development's double
  // mounting, asks nothing.
  useLayoutEffect(() => {
    let undone = false;
    queueMicrotask(() => !undone && void reload());
    return () => {
      undone = true;
    };
  }, [reload]);

  useEffect(() => {
    shown.current = true;
    (syncJobsApi.engineStatus() as Promise<EngineStatus>).then(
      (status) => shown.current && setEngine(status),
      () => undefined,
    );
    const offs: (() => void)[] = [];
    const keep = (off: () => void) => (shown.current ? offs.push(off) : off());
    if (isDesktopApp()) {
      listen(SYNC_CHANGED_EVENT, () => shown.current && void reload()).then(keep, () => undefined);
      listen<SyncProgress>(SYNC_PROGRESS_EVENT, (payload) => {
        if (!shown.current || !payload || typeof payload.run_id !== "string") return;
        useRunProgressStore.getState().set(payload);
      }).then(keep, () => undefined);
    }
    return () => {
      shown.current = false;
      useRunProgressStore.getState().clear();
      offs.splice(0).forEach((off) => off());
    };
  }, [reload]);

  // A plan prepared on another page opens the editor once.
  useEffect(() => {
    const prepared = usePreparedPlanStore.getState().take();
    if (prepared) setEditor({ prepared });
  }, []);

  // Each bucket's protection is asked once while the page is shown; a failure is kept as null.
  const asked = useRef(new Set<string>());
  useEffect(() => {
    for (const { key, profileId, bucket } of protectionKeys(plans ?? [])) {
      if (asked.current.has(key)) continue;
      asked.current.add(key);
      (syncJobsApi.bucketProtection(profileId, bucket) as Promise<BucketProtection>).then(
        (value) => shown.current && setProtection((old) => new Map(old).set(key, value)),
        () => shown.current && setProtection((old) => new Map(old).set(key, null)),
      );
    }
  }, [plans]);

  const runAction = useCallback(
    async (call: () => Promise<unknown>, success?: string) => {
      try {
        await call();
      } catch (e) {
        toast.error(errorText(e));
        return;
      }
      if (success) toast.success(success);
      void reload();
    },
    [reload],
  );

  // Every destination of a plan has an encrypted backup of the plan's name, each with its own
  // key: the dialog's title and default name say which destination this key opens.
  const saveKeyFile = useCallback(
    async (repository: RepositorySummary) => {
      let path: string | null;
      const place = placeLabel(repository.place, connections, profiles);
      try {
        path = await fileDialogs.saveFile(
          t("Save the key file of {name} ({place})", { name: repository.name, place }),
          keyFileName(repository.name, keyFilePlace(repository.place, connections), repository.fingerprint),
          [{ name: t("Quelt Secure Data key file"), extensions: [KEY_FILE_EXTENSION] }],
        );
      } catch (e) {
        toast.error(errorText(e));
        return;
      }
      if (path === null) return;
      await runAction(() => syncJobsApi.saveKeyFile(repository.id, path), t("Key file saved. Keep it offline, apart from this computer."));
    },
    [runAction, t, connections, profiles],
  );

  const actions: PlanActions = useMemo(
    () => ({
      run: (plan, targetId) => void runAction(() => syncJobsApi.run(plan.id, targetId), t("{name}: started", { name: plan.spec.name })),
      cancel: (plan, targetId) => void runAction(() => syncJobsApi.cancel(targetId === null ? plan.id : `${plan.id}/${targetId}`)),
      toggle: (plan) => void runAction(() => syncJobsApi.setEnabled(plan.id, !plan.enabled)),
      edit: (plan) => setEditor({ plan }),
      remove: (plan) => setConfirm({ kind: "job", plan }),
      review: (plan, targetId) => setReview({ planId: plan.id, targetId }),
      history: (plan) => {
        setFilter(plan.id);
        setTab("history");
      },
      saveKey: (repository) => void saveKeyFile(repository),
    }),
    [runAction, saveKeyFile, t],
  );

  const usesEncrypted = (plans ?? []).some((p) => p.spec.targets.some((x) => x.engine === "encrypted"));
  const restores = runningRestores(history);
  const reviewed = review ? (plans ?? []).find((p) => p.id === review.planId) ?? null : null;

  const tabLabel = (name: BackupTab) => {
    switch (name) {
      case "plans": return plans ? t("Plans ({count})", { count: plans.length }) : t("Plans");
      case "restore": return t("Restore");
      case "reports": return t("Central reports");
      case "connections": return t("Connections ({count})", { count: connections.length });
      case "history": return t("History");
    }
  };

  const confirmed = () => {
    const c = confirm;
    setConfirm(null);
    if (!c) return;
    if (c.kind === "job") void runAction(() => syncJobsApi.deleteJob(c.plan.id), t("Deleted"));
    else if (c.kind === "connection") void runAction(() => syncJobsApi.deleteConnection(c.connection.id), t("Deleted"));
    else if (c.kind === "repository") void runAction(() => syncJobsApi.forgetRepository(c.repository.id), t("Deleted"));
  };
  const deleteConnection = (connection: ConnectionSummary) => {
    const users = connectionUsers(connection.id, plans ?? []);
    setConfirm(users.length > 0 ? { kind: "connection-used", connection, plans: users } : { kind: "connection", connection });
  };
  const confirmTexts = (c: Exclude<NonNullable<Confirmation>, { kind: "connection-used" }>) => {
    switch (c.kind) {
      case "job":
        return { title: t("Delete this plan?"), text: t("Delete {name} and its schedule? No files are deleted, here or in object storage.", { name: c.plan.spec.name }), ok: t("Delete") };
      case "connection":
        return { title: t("Delete this connection?"), text: t("Delete {name} and its saved password or sign-in? No files are deleted.", { name: c.connection.name }), ok: t("Delete") };
      case "repository":
        return {
          title: t("Remove this encrypted backup from this computer?"),
          text: t("{name} stays in object storage, but its key is removed from this computer. To open it again you need its key file.", { name: c.repository.name }),
          ok: t("Remove"),
        };
    }
  };
  const confirmation = confirm && confirm.kind !== "connection-used" ? confirmTexts(confirm) : null;
  const restoreStarted = () => {
    toast.success(t("Restore started. Follow it here and in History."));
    void reload();
  };

  return (
    // The full width, not the content's: centred by its margins in the frame's column, the page
    // would otherwise take the width of its widest table and run past a narrow window.
    <Box sx={{ p: { xs: 2, md: 3 }, width: "100%", maxWidth: 1280, mx: "auto" }}>
      <Box sx={{ display: "flex", flexWrap: "wrap", gap: 1.5, alignItems: "flex-start", justifyContent: "space-between" }}>
        <Box sx={{ minWidth: 0, flex: "1 1 420px" }}>
          <Stack direction="row" spacing={0.5} sx={{ alignItems: "center" }}>
            <Typography variant="h1" sx={{ fontSize: 24 }}>{t("Backup & recovery")}</Typography>
            <GuideHelpButton section="backup-overview" />
          </Stack>
          <Typography sx={{ fontSize: 14, color: "text.secondary", mt: 0.5, maxWidth: 820 }}>
            {t("Backup plans keep copies of each kind of data in object storage and elsewhere, as files or as encrypted snapshots, on a schedule, with the ransomware guard in front of every run.")}
          </Typography>
        </Box>
        <Stack direction="row" spacing={1}>
          <Button variant="outlined" startIcon={<RestoreOutlined />} onClick={() => setTab("restore")}>{t("Restore")}</Button>
          <Button variant="contained" startIcon={<AddOutlined />} onClick={() => setEditor({})}>{t("New plan")}</Button>
        </Stack>
      </Box>

      <Stack spacing={1} sx={{ mt: 2 }}>
        {engine && !engine.available && <Alert severity="error">{engine.error || t("The sync engine is not available.")}</Alert>}
        {engine && usesEncrypted && !engine.encrypted_available && (
          <Alert severity="error">{t("The engine of encrypted backups is missing from this installation. Reinstall Quelt Secure Data.")}</Alert>
        )}
        {loadError && <Alert severity="error" data-testid="load-error">{loadError}</Alert>}
      </Stack>

      <PageTabs tab={tab} labels={TABS.map(tabLabel).join(TAB_LABEL_SEPARATOR)} onChange={setTab} />

      <Stack spacing={2} sx={{ mt: 2 }}>
        {restores.map((run) => (
          <Paper key={run.id} variant="outlined" data-testid="running-restore" sx={{ p: 1.5 }}>
            <Stack direction="row" spacing={1} sx={{ alignItems: "center", justifyContent: "space-between" }}>
              <Typography sx={{ fontSize: 13, fontWeight: 600, overflowWrap: "anywhere", minWidth: 0 }}>{run.name}</Typography>
              <Button size="small" onClick={() => void runAction(() => syncJobsApi.cancel(run.id))}>{t("Cancel")}</Button>
            </Stack>
            <RunProgressLine runId={run.id} fallback={null} />
          </Paper>
        ))}

        {tab === "plans" &&
          (plans === null ? (
            !loadError && (
              <Stack direction="row" spacing={1} sx={{ alignItems: "center", py: 3 }}>
                <CircularProgress size={18} />
                <Typography>{t("Loading…")}</Typography>
              </Stack>
            )
          ) : plans.length === 0 ? (
            <Paper variant="outlined" sx={{ p: 3, textAlign: "center" }}>
              <Typography component="h2" sx={{ fontSize: 16, fontWeight: 800 }}>{t("No backup plans yet")}</Typography>
              <Typography sx={{ color: "text.secondary", mt: 0.5, mb: 2 }}>{t("Start with a plan that backs up an important folder to object storage every night.")}</Typography>
              <Button variant="contained" startIcon={<AddOutlined />} onClick={() => setEditor({})}>{t("New plan")}</Button>
            </Paper>
          ) : (
            <PlanList plans={plans} connections={connections} profiles={profiles} repositories={repositories} collectors={collectors} protection={protection} now={now} actions={actions} />
          ))}

        {tab === "restore" && (
          <RestoreTab
            repositories={repositories}
            connections={connections}
            profiles={profiles}
            now={now}
            onRestoreFromStorage={() => setRestoreOpen(true)}
            onRestoreEncrypted={(repositoryId) => setEncryptedRestore({ repositoryId })}
            onImport={() => setImportOpen(true)}
            onSaveKey={(r) => void saveKeyFile(r)}
            onRemove={(repository) => setConfirm({ kind: "repository", repository })}
          />
        )}

        {tab === "reports" &&
          (settings === null ? (
            <Box sx={{ py: 3 }}><CircularProgress size={22} aria-label={t("Loading…")} /></Box>
          ) : (
            <ReportsPanel
              settings={settings}
              onSaved={(reporting: Reporting) => {
                setSettings((s) => (s ? { ...s, reporting } : s));
                void reload();
              }}
            />
          ))}

        {tab === "connections" && <ConnectionsTab connections={connections} onChanged={() => void reload()} onDelete={deleteConnection} />}

        {tab === "history" && (
          <HistoryTab history={history} plans={plans ?? []} connections={connections} profiles={profiles} filter={filter} onClearFilter={() => setFilter(null)} />
        )}
      </Stack>

      <PlanEditorDialog
        open={editor !== null}
        plan={editor?.plan}
        prepared={editor?.prepared}
        connections={connections}
        plans={plans ?? []}
        onClose={() => setEditor(null)}
        onSaved={(plan) => {
          setEditor(null);
          toast.success(t("{name} saved", { name: plan.spec.name }));
          setTab("plans");
          void reload();
        }}
        onConnectionAdded={() => void reload()}
      />
      <GuardReviewDialog
        plan={reviewed}
        targetId={review?.targetId ?? null}
        onClose={() => setReview(null)}
        onApproved={() => {
          setReview(null);
          toast.success(t("Continuing the run"));
          void reload();
        }}
      />
      <RestoreFromStorageDialog
        open={restoreOpen}
        connections={connections}
        onClose={() => setRestoreOpen(false)}
        onStarted={() => {
          setRestoreOpen(false);
          restoreStarted();
        }}
      />
      <EncryptedRestoreDialog
        open={encryptedRestore !== null}
        repositories={repositories}
        connections={connections}
        profiles={profiles}
        preselected={encryptedRestore?.repositoryId ?? null}
        engineVersion={engine?.encrypted_version ?? null}
        onClose={() => setEncryptedRestore(null)}
        onStarted={() => {
          setEncryptedRestore(null);
          restoreStarted();
        }}
      />
      <ImportKeyFileDialog
        open={importOpen}
        connections={connections}
        profiles={profiles}
        onClose={() => setImportOpen(false)}
        onImported={(name) => {
          setImportOpen(false);
          toast.success(t("{name} can now be restored on this computer", { name }));
          void reload();
        }}
      />
      {confirm?.kind === "connection-used" && (
        <BaseDialog
          open
          maxWidth="xs"
          title={t("{name} is in use", { name: confirm.connection.name })}
          onClose={() => setConfirm(null)}
          actions={<Button variant="contained" onClick={() => setConfirm(null)}>{t("Close")}</Button>}
        >
          <Typography sx={{ fontSize: 14, overflowWrap: "anywhere" }}>{t("Used by {plans}. Delete or change those plans first.", { plans: confirm.plans.join(", ") })}</Typography>
        </BaseDialog>
      )}
      {confirmation && (
        <ConfirmDialog
          open
          title={confirmation.title}
          message={<Typography sx={{ fontSize: 14, overflowWrap: "anywhere" }}>{confirmation.text}</Typography>}
          cancelLabel={t("Keep")}
          confirmLabel={confirmation.ok}
          isDestructive
          onClose={() => setConfirm(null)}
          onConfirm={confirmed}
        />
      )}
    </Box>
  );
}
