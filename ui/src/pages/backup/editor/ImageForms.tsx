// The source forms of server images: KVM, LVM and OpenStack (listed through sync_list_machines),
// and a server with the collector (its disks read and checked through the collector commands),
// with the sudo hint shown when sudo refuses the SSH account.
import { useEffect, useRef, useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Checkbox from "@mui/material/Checkbox";
import CircularProgress from "@mui/material/CircularProgress";
import FormControlLabel from "@mui/material/FormControlLabel";
import MenuItem from "@mui/material/MenuItem";
import Stack from "@mui/material/Stack";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { collectorApi, errorText, syncJobsApi } from "../../../lib/api";
import { useT } from "../../../lib/i18n";
import { useCollectorStore } from "../collectors";
import { FieldGrid, MultiValueField, SecretField, StatusLine, useCheck } from "./atoms";
import { AddCollectorDialog, CollectorSettingsDialog, SudoHint } from "./CollectorDialogs";
import {
  caFileValid,
  canListMachines,
  collectorHelp,
  connectionUser,
  diskLabel,
  diskTicked,
  excludeLines,
  fingerprintValid,
  isSudoRefusal,
  listedText,
  partitionLine,
  shownProblems,
  sizeText,
  sudoCommands,
  toggleDisk,
  usesSnapshots,
  type CollectorCheck,
  type CollectorInfo,
  type DiskView,
  type ImageMachine,
} from "./imageRules";
import { ConnectionSelect } from "./pickers";
import type { CollectorEntry, ConnectionSummary, ImageSource } from "./shared";

const ADD_SERVER = "__add_server__";

export interface ImageFormProps {
  source: ImageSource;
  connections: ConnectionSummary[];
  secret: string;
  secretSaved: boolean;
  planId: string | null;
  onChange(s: ImageSource): void;
  onSecret(s: string): void;
  /** Opens the connection editor for an SFTP connection; the one saved becomes the form's. */
  onAddConnection(then: (c: ConnectionSummary) => void): void;
}

export function ImageForm(props: ImageFormProps) {
  return props.source.platform === "collector" ? <CollectorForm {...props} /> : <SshImageForm {...props} />;
}

function SshImageForm(props: ImageFormProps) {
  const t = useT();
  const { source } = props;
  const platform = source.platform;
  const [machines, setMachines] = useState<ImageMachine[] | null>(null);
  const [listing, setListing] = useState(false);
  const [listError, setListError] = useState("");
  const change = (patch: Partial<ImageSource>) => {
    setListError("");
    if ("connection_id" in patch && patch.connection_id !== source.connection_id) setMachines(null);
    props.onChange({ ...source, ...patch });
  };
  const list = async () => {
    setListing(true);
    setListError("");
    try {
      setMachines(((await syncJobsApi.listImageMachines(source, props.secret === "" ? null : props.secret, props.planId)) as ImageMachine[]) ?? []);
    } catch (e) {
      setMachines(null);
      setListError(errorText(e));
    } finally {
      setListing(false);
    }
  };
  const machineLabel = platform === "openstack" ? t("Instances") : platform === "lvm" ? t("Volumes (group/volume)") : t("Virtual machines");
  const listLabel = platform === "openstack" ? t("List instances") : platform === "lvm" ? t("List volumes") : t("List virtual machines");
  const note =
    platform === "openstack"
      ? t("Each run: snapshot of the instance, download (Ceph raw disks are packed as compressed qcow2), then the temporary image is deleted in OpenStack. Instances that boot from a volume are not supported yet.")
      : platform === "lvm"
        ? t("Each run: LVM snapshot, packed as compressed qcow2 (with qemu-img on the server, or here), then the snapshot is removed. The volume stays in use.")
        : t("Each run: a disk-only snapshot (file systems frozen when qemu-guest-agent runs), each disk packed as compressed qcow2 with qemu-img on the host, then the snapshot is merged back. The machine keeps running; its definition (domain.xml) goes along.");
  const found = machines && !listError ? listedText(t, platform, machines.length) : "";
  const sshUser = connectionUser(props.connections, source.connection_id);
  return (
    <Stack spacing={1.5}>
      {platform === "openstack" ? (
        <>
          <TextField
            size="small"
            fullWidth
            label={t("Identity (Keystone) address")}
            value={source.auth_url}
            placeholder="https://keystone.example.com:5000/v3"
            onChange={(e) => change({ auth_url: e.target.value.trim() })}
          />
          <FieldGrid columns={2}>
            <TextField size="small" label={t("Application credential ID")} value={source.credential_id} autoComplete="off" onChange={(e) => change({ credential_id: e.target.value.trim() })} />
            <SecretField label={t("Application credential secret")} value={props.secret} saved={props.secretSaved} onChange={(v) => (setListError(""), props.onSecret(v))} />
          </FieldGrid>
          <FieldGrid columns={2}>
            <TextField size="small" label={t("Region (optional)")} value={source.region} placeholder="RegionOne" onChange={(e) => change({ region: e.target.value })} />
            <TextField
              size="small"
              label={t("CA file (optional)")}
              value={source.tls_ca_file}
              placeholder="/etc/ssl/certs/openstack-ca.pem"
              error={!caFileValid(source.tls_ca_file)}
              helperText={caFileValid(source.tls_ca_file) ? t("On this computer: the CA that signed the OpenStack certificates.") : t("Enter the CA file as a full path, or leave it empty.")}
              onChange={(e) => change({ tls_ca_file: e.target.value, tls_insecure: false })}
              slotProps={{ htmlInput: { spellCheck: false } }}
            />
          </FieldGrid>
          <TextField
            size="small"
            fullWidth
            label={t("Certificate fingerprint (SHA-256, optional)")}
            value={source.tls_fingerprint}
            placeholder="AB:CD:…"
            error={!fingerprintValid(source.tls_fingerprint)}
            helperText={
              fingerprintValid(source.tls_fingerprint)
                ? t("For a self-signed certificate: the identity service is trusted only with this fingerprint. Certificates are always checked.")
                : t("The certificate fingerprint must be 64 hexadecimal digits (SHA-256).")
            }
            onChange={(e) => change({ tls_fingerprint: e.target.value.trim(), tls_insecure: false })}
            slotProps={{ htmlInput: { spellCheck: false, autoComplete: "off" }, formHelperText: { sx: { overflowWrap: "anywhere" } } }}
          />
        </>
      ) : (
        <>
          <ConnectionSelect
            label={platform === "lvm" ? t("Linux server (SSH)") : t("KVM host (SSH)")}
            types={["sftp"]}
            connections={props.connections}
            value={source.connection_id}
            helperText={t("An SFTP connection: its SSH sign-in runs the commands and reads the images.")}
            onChange={(id) => change({ connection_id: id })}
            onAdd={() => props.onAddConnection((c) => change({ connection_id: c.id }))}
          />
          <FieldGrid columns={2}>
            <TextField
              size="small"
              label={t("Temporary folder on the server")}
              value={source.temp_dir}
              helperText={t("Needs room for the compressed images; emptied after each run.")}
              onChange={(e) => change({ temp_dir: e.target.value.trim() })}
            />
            {platform === "lvm" && (
              <TextField
                size="small"
                label={t("Snapshot space")}
                value={source.snapshot_size}
                helperText={t("Room for changes while the volume is read, such as 10G.")}
                onChange={(e) => change({ snapshot_size: e.target.value.trim() })}
              />
            )}
          </FieldGrid>
          <FormControlLabel
            control={<Checkbox size="small" checked={source.sudo} onChange={(e) => change({ sudo: e.target.checked })} />}
            label={<Typography sx={{ fontSize: 13 }}>{t("Run the commands with sudo")}</Typography>}
          />
        </>
      )}
      <MultiValueField
        label={machineLabel}
        value={source.machines}
        options={(machines ?? []).map((m) => ({ value: m.name, detail: m.detail }))}
        placeholder={platform === "openstack" ? "erp-app01" : platform === "lvm" ? "vg0/root" : "erp-db01"}
        onChange={(v) => change({ machines: v })}
      />
      <Stack direction="row" spacing={1.5} sx={{ alignItems: "center", flexWrap: "wrap", rowGap: 1 }}>
        <Button variant="outlined" size="small" disabled={!canListMachines(source, { typed: props.secret, saved: props.secretSaved }, listing)} onClick={() => void list()}>
          {listLabel}
        </Button>
        <StatusLine busy={listing} error={listError} success={found} />
      </Stack>
      {platform !== "openstack" && source.sudo && listError !== "" && isSudoRefusal(listError) && (
        <SudoHint
          user={sshUser}
          lines={sudoCommands(sshUser, platform === "lvm" ? "lvm" : "kvm")}
          note={t("If you can become root there (su - with the root password), run this once on the server: {user} can then run the programs of the image backup, and only those, with sudo without a password, whether the connection signs in with a password or a key. Then list again.", { user: sshUser || "SSH" })}
        />
      )}
      {platform === "lvm" && machines !== null && machines.length === 0 && !listError && (
        <Alert severity="warning">
          {t("This server has no LVM volume (its disks are plain partitions), so there is nothing to snapshot over SSH. Back up its databases with a database plan, or the whole virtual machine from its host or cloud.")}
        </Alert>
      )}
      <Typography sx={{ fontSize: 12, color: "text.secondary" }}>{note}</Typography>
    </Stack>
  );
}

function DiskRow({ disk, ticked, onToggle }: { disk: DiskView; ticked: boolean; onToggle(): void }) {
  const t = useT();
  return (
    <Box data-testid="collector-disk" sx={{ border: 1, borderColor: "divider", borderRadius: 1.5, p: 1 }}>
      <FormControlLabel
        sx={{ alignItems: "flex-start", m: 0 }}
        control={<Checkbox size="small" checked={ticked} disabled={!disk.supported} onChange={onToggle} slotProps={{ input: { "aria-label": disk.id } }} sx={{ p: 0.5, mr: 0.5 }} />}
        label={<Typography sx={{ fontSize: 13, fontWeight: 700, overflowWrap: "anywhere", pt: 0.5 }}>{diskLabel(disk)}</Typography>}
      />
      <Box sx={{ pl: 4.5 }}>
        {disk.partitions.map((p, i) => (
          <Typography key={`${p.number ?? "w"}-${i}`} sx={{ fontSize: 12, color: p.method === "none" ? "error.main" : "text.secondary", overflowWrap: "anywhere" }}>
            {partitionLine(t, p)}
          </Typography>
        ))}
        {!disk.supported && disk.reason && <Typography sx={{ fontSize: 12, color: "error.main", overflowWrap: "anywhere" }}>{disk.reason}</Typography>}
      </Box>
    </Box>
  );
}

function CollectorForm(props: ImageFormProps) {
  const t = useT();
  const { source } = props;
  const collectors = useCollectorStore((s) => s.collectors);
  const [info, setInfo] = useState<CollectorInfo | null>(null);
  const [reading, setReading] = useState(false);
  const [readError, setReadError] = useState("");
  const [readCount, setReadCount] = useState(0);
  const { result: check, error: checkError, busy: checking, run, clear: clearCheck } = useCheck<CollectorCheck>();
  const [excludeText, setExcludeText] = useState(() => source.exclude.join("\n"));
  const [adding, setAdding] = useState(false);
  const [settingsOf, setSettingsOf] = useState<CollectorEntry | null>(null);
  const readFor = useRef(0);
  const chosen = collectors.find((c) => c.id === source.collector_id);

  useEffect(() => {
    void useCollectorStore.getState().load();
  }, []);

  // The disks of the chosen collector, read on a zero-delay timer; a newer choice drops the read.
  useEffect(() => {
    setInfo(null);
    setReadError("");
    if (!source.collector_id) return;
    const mine = ++readFor.current;
    const timer = setTimeout(() => {
      setReading(true);
      collectorApi.info(source.collector_id).then(
        (answer) => mine === readFor.current && setInfo(answer as CollectorInfo),
        (e) => mine === readFor.current && setReadError(errorText(e)),
      ).finally(() => mine === readFor.current && setReading(false));
    }, 0);
    return () => {
      clearTimeout(timer);
      if (mine === readFor.current) readFor.current++;
      setReading(false);
    };
  }, [source.collector_id, readCount]);

  const change = (patch: Partial<ImageSource>) => {
    clearCheck();
    props.onChange({ ...source, ...patch });
  };
  const runCheck = () => run(() => collectorApi.check(source));
  const disks = info?.disks ?? [];
  return (
    <Stack spacing={1.5}>
      <TextField
        select
        size="small"
        fullWidth
        label={t("Server (Quelt Secure Data Collector)")}
        value={chosen ? chosen.id : ""}
        helperText={chosen ? collectorHelp(chosen) : t("Pair a server first: install the collector over SSH, or enter the code it shows.")}
        onChange={(e) => (e.target.value === ADD_SERVER ? setAdding(true) : change({ collector_id: e.target.value, machines: [] }))}
        slotProps={{ formHelperText: { sx: { overflowWrap: "anywhere" } } }}
      >
        {collectors.map((c) => (
          <MenuItem key={c.id} value={c.id} sx={{ whiteSpace: "normal", overflowWrap: "anywhere" }}>
            {c.name}
          </MenuItem>
        ))}
        <MenuItem value={ADD_SERVER}>{t("Add a server…")}</MenuItem>
      </TextField>
      {chosen && (
        <Stack direction="row" spacing={1} sx={{ flexWrap: "wrap", rowGap: 1 }}>
          <Button size="small" variant="outlined" disabled={reading} onClick={() => setReadCount((n) => n + 1)}>
            {t("Read the disks again")}
          </Button>
          <Button size="small" variant="outlined" onClick={() => setSettingsOf(chosen)}>
            {t("Collector settings")}
          </Button>
        </Stack>
      )}
      {reading && (
        <Stack direction="row" spacing={1} sx={{ alignItems: "center" }}>
          <CircularProgress size={16} />
          <Typography sx={{ fontSize: 13 }}>{t("Reading the server’s disks…")}</Typography>
        </Stack>
      )}
      {readError && <Alert severity="error" sx={{ overflowWrap: "anywhere" }}>{readError}</Alert>}
      {info && (
        <>
          <Typography sx={{ fontSize: 13, fontWeight: 700 }}>{t("Disks to back up (each becomes one qcow2 image):")}</Typography>
          {disks.length === 0 ? (
            <Typography sx={{ fontSize: 13, color: "text.secondary" }}>{t("The collector found no disk.")}</Typography>
          ) : (
            disks.map((d) => <DiskRow key={d.id} disk={d} ticked={diskTicked(source.machines, d)} onToggle={() => change({ machines: toggleDisk(source.machines, disks, d.id) })} />)
          )}
          {shownProblems(info).map((p, i) => (
            <Alert key={i} severity="warning" sx={{ overflowWrap: "anywhere" }}>
              {p}
            </Alert>
          ))}
          {usesSnapshots(info) && (
            <TextField
              size="small"
              label={t("Snapshot space")}
              value={source.snapshot_size}
              placeholder="10G"
              helperText={t("Room in the volume group for changes while volumes are read.")}
              onChange={(e) => change({ snapshot_size: e.target.value.trim() })}
            />
          )}
        </>
      )}
      <TextField
        size="small"
        fullWidth
        multiline
        minRows={2}
        label={t("Folders to leave out (one per line)")}
        value={excludeText}
        placeholder={info?.os === "windows" ? "D:\\Temp" : "/var/cache\n/tmp"}
        helperText={t("Only for file systems copied file by file. They stay as empty folders in the image.")}
        onChange={(e) => {
          setExcludeText(e.target.value);
          change({ exclude: excludeLines(e.target.value) });
        }}
        slotProps={{ htmlInput: { spellCheck: false } }}
      />
      <Stack direction="row" spacing={1.5} sx={{ alignItems: "center", flexWrap: "wrap", rowGap: 1 }}>
        <Button variant="outlined" size="small" disabled={!chosen || !info || checking} onClick={() => void runCheck()}>
          {t("Check the server")}
        </Button>
        <StatusLine
          busy={checking}
          error={checkError}
          success={check?.ok ? (check.work_needed > 0 ? t("Ready: needs {size} of work space on the server", { size: sizeText(check.work_needed) }) : t("Ready")) : ""}
        />
      </Stack>
      {check && !check.ok && (check.problems.length > 0 ? check.problems : [t("The collector refused the backup without saying why. Check the collector on the server.")]).map((p, i) => (
        <Alert key={i} severity="error" sx={{ overflowWrap: "anywhere" }}>
          {p}
        </Alert>
      ))}
      <Typography sx={{ fontSize: 12, color: "text.secondary" }}>
        {t("Each run: the collector on the server takes LVM snapshots or copies mounted file systems file by file, at the lowest priority so the server keeps working, and streams each disk over its own encrypted connection. Quelt Secure Data packs it here as a compressed, bootable qcow2 image and copies it to the destinations. Databases: back them up with a database plan.")}
      </Typography>
      <AddCollectorDialog
        open={adding}
        connections={props.connections}
        onAddConnection={props.onAddConnection}
        onClose={() => setAdding(false)}
        onAdded={(link) => {
          setAdding(false);
          change({ collector_id: link.id, machines: [] });
        }}
      />
      {settingsOf && (
        <CollectorSettingsDialog
          open
          collector={settingsOf}
          onClose={() => {
            setSettingsOf(null);
            setReadCount((n) => n + 1);
          }}
        />
      )}
    </Stack>
  );
}
