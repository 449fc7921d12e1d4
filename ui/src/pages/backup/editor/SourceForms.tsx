// What a plan backs up: the tile grid of source kinds, the form of a file source (a folder here, a
// bucket, a folder of a connection) and the database form with its connection check.
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import FormControlLabel from "@mui/material/FormControlLabel";
import MenuItem from "@mui/material/MenuItem";
import Radio from "@mui/material/Radio";
import RadioGroup from "@mui/material/RadioGroup";
import Stack from "@mui/material/Stack";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import CloudOutlined from "@mui/icons-material/CloudOutlined";
import ComputerOutlined from "@mui/icons-material/ComputerOutlined";
import DnsOutlined from "@mui/icons-material/DnsOutlined";
import StorageOutlined from "@mui/icons-material/StorageOutlined";
import { syncJobsApi } from "../../../lib/api";
import { useT, type TFunction } from "../../../lib/i18n";
import { serverImagesShown } from "../../../lib/stores";
import { FieldGrid, GroupLabel, MultiValueField, SecretField, StatusLine, Tile, TileGrid, useCheck } from "./atoms";
import { ConnectionFolderPicker, ConnectionSelect, LocalFolderPicker, QueltFolderPicker } from "./pickers";
import { clampNumber, type SourceChoice } from "./planRules";
import { databaseLabel, TLS_MODES, type ConnectionSummary, type ConnectionType, type DatabaseCheck, type DatabaseSource, type Source, type TlsMode } from "./shared";

type TileDef = { id: SourceChoice; label: string; hint: string; icon: JSX.Element };

function groups(t: TFunction): { label: string; columns: number; tiles: TileDef[] }[] {
  const folder = <ComputerOutlined fontSize="small" />;
  const cloud = <CloudOutlined fontSize="small" />;
  const server = <DnsOutlined fontSize="small" />;
  const db = <StorageOutlined fontSize="small" />;
  const out = [
    {
      label: t("Files and folders"),
      columns: 4,
      tiles: [
        { id: "local", label: t("Folder on this computer"), hint: t("Internal, USB or mounted NAS"), icon: folder },
        { id: "storage", label: t("Object storage (S3)"), hint: t("A second copy from a bucket"), icon: cloud },
        { id: "sftp", label: "SFTP", hint: t("Linux / Unix servers"), icon: server },
        { id: "smb", label: "SMB", hint: t("Windows shares, NAS"), icon: server },
        { id: "webdav", label: "WebDAV", hint: t("Nextcloud, SharePoint"), icon: server },
        { id: "ftps", label: "FTPS", hint: t("FTP over TLS"), icon: server },
        { id: "onedrive", label: "OneDrive", hint: t("Personal, Microsoft 365"), icon: cloud },
        { id: "google_drive", label: "Google Drive", hint: t("Personal, Workspace"), icon: cloud },
      ] as TileDef[],
    },
    {
      label: t("Databases (dumped, then backed up)"),
      columns: 4,
      tiles: [
        { id: "postgres", label: "PostgreSQL", hint: "pg_dump", icon: db },
        { id: "mysql", label: "MySQL / MariaDB", hint: "mysqldump", icon: db },
        { id: "sqlserver", label: "SQL Server", hint: "BACKUP DATABASE", icon: db },
        { id: "mongodb", label: "MongoDB", hint: "mongodump", icon: db },
      ] as TileDef[],
    },
  ];
  if (serverImagesShown())
    out.push({
      label: t("Servers and virtual machines (packed as qcow2 images)"),
      columns: 4,
      tiles: [
        { id: "kvm", label: t("KVM / libvirt VMs"), hint: t("Over SSH to the KVM host"), icon: server },
        { id: "openstack", label: t("OpenStack instances"), hint: t("Instance snapshot → image"), icon: server },
        { id: "collector", label: t("Server with Quelt Secure Data Collector"), hint: t("Linux, Windows Server · no downtime"), icon: server },
        { id: "lvm", label: t("Linux server"), hint: t("LVM volumes over SSH"), icon: server },
      ],
    });
  return out;
}

export function SourcePicker({ choice, onChoose }: { choice: SourceChoice; onChoose(c: SourceChoice): void }) {
  const t = useT();
  return (
    <Stack spacing={0.5}>
      {groups(t).map((g) => (
        <Box key={g.label}>
          <GroupLabel>{g.label}</GroupLabel>
          <TileGrid label={g.label} columns={g.columns}>
            {g.tiles.map((tile) => (
              <Tile key={tile.id} icon={tile.icon} label={tile.label} hint={tile.hint} selected={tile.id === choice} onClick={() => onChoose(tile.id)} />
            ))}
          </TileGrid>
        </Box>
      ))}
    </Stack>
  );
}

export function FilesSourceForm(props: {
  source: Source;
  choice: SourceChoice;
  connections: ConnectionSummary[];
  onChange(s: Source): void;
  onAddConnection(type: ConnectionType): void;
}) {
  const t = useT();
  const { source, onChange } = props;
  if (source.kind === "local")
    return <LocalFolderPicker path={source.path} title={t("Choose the folder to back up")} onChange={(path) => onChange({ ...source, path })} />;
  if (source.kind === "storage")
    return <QueltFolderPicker value={source} allowNew={false} onChange={(v) => onChange({ kind: "storage", ...v })} />;
  if (source.kind !== "connection") return null;
  const type = props.choice as ConnectionType;
  return (
    <Stack spacing={1.5}>
      <ConnectionSelect
        label={t("Connection")}
        types={[type]}
        connections={props.connections}
        value={source.connection_id}
        onChange={(id) => onChange({ kind: "connection", connection_id: id, path: "" })}
        onAdd={() => props.onAddConnection(type)}
      />
      {source.connection_id && (
        <ConnectionFolderPicker connectionId={source.connection_id} path={source.path} allowNew={false} onChange={(path) => onChange({ ...source, path })} />
      )}
    </Stack>
  );
}

/** The status-line text of a database check: version, database count (not for MongoDB), tool. */
export function checkText(t: TFunction, engine: DatabaseSource["engine"], check: DatabaseCheck): string {
  const count = engine === "mongodb" ? "" : t("{count} database(s)", { count: check.databases.length });
  return [check.version, count, check.tool].filter((p) => p !== "").join(" · ");
}

export function DatabaseForm(props: {
  source: DatabaseSource;
  secret: string;
  secretSaved: boolean;
  planId: string | null;
  onChange(s: DatabaseSource): void;
  onSecret(s: string): void;
}) {
  const t = useT();
  const { source } = props;
  const { result: check, error: checkError, busy: checking, run, clear: clearCheck } = useCheck<DatabaseCheck>();
  const sql = source.engine === "sqlserver";
  const change = (patch: Partial<DatabaseSource>) => {
    clearCheck();
    props.onChange({ ...source, ...patch });
  };
  const runCheck = () => run(() => syncJobsApi.checkDatabase(source, props.secret === "" ? null : props.secret, props.planId));
  const tlsLabel: Record<TlsMode, string> = { off: t("Off"), prefer: t("When available"), require: t("Required"), verify: t("Required, certificate checked") };
  return (
    <Stack spacing={1.5}>
      <FieldGrid columns={3}>
        <TextField
          size="small"
          label={sql ? t("Server (host or host\\instance)") : t("Server")}
          placeholder={sql ? "SQLSRV01" : "db.example.com"}
          value={source.host}
          onChange={(e) => change({ host: e.target.value.trim() })}
        />
        <TextField
          size="small"
          label={t("Port")}
          value={String(source.port)}
          onChange={(e) => change({ port: clampNumber(e.target.value, 0, 65535, 0) })}
          slotProps={{ htmlInput: { inputMode: "numeric" } }}
        />
        <TextField select size="small" label={sql ? t("Encryption") : t("SSL / TLS")} value={source.tls} onChange={(e) => change({ tls: e.target.value as TlsMode })}>
          {TLS_MODES.map((m) => (
            <MenuItem key={m} value={m}>
              {tlsLabel[m]}
            </MenuItem>
          ))}
        </TextField>
      </FieldGrid>
      {sql && (
        <Box>
          <Typography sx={{ fontSize: 12, fontWeight: 700, color: "text.secondary" }}>{t("Sign in with")}</Typography>
          <RadioGroup row value={source.windows_auth ? "windows" : "sql"} onChange={(e) => change({ windows_auth: e.target.value === "windows" })}>
            <FormControlLabel value="sql" control={<Radio size="small" />} label={t("SQL Server login")} />
            <FormControlLabel value="windows" control={<Radio size="small" />} label={t("Windows (the account running Quelt Secure Data)")} />
          </RadioGroup>
        </Box>
      )}
      {!(sql && source.windows_auth) && (
        <FieldGrid columns={2}>
          <TextField size="small" label={t("User")} value={source.user} autoComplete="off" onChange={(e) => change({ user: e.target.value })} />
          <SecretField
            label={t("Password")}
            value={props.secret}
            saved={props.secretSaved}
            onChange={(v) => {
              clearCheck();
              props.onSecret(v);
            }}
          />
        </FieldGrid>
      )}
      {source.engine === "mongodb" && (
        <TextField size="small" label={t("Authentication database")} placeholder="admin" value={source.auth_database} onChange={(e) => change({ auth_database: e.target.value.trim() })} />
      )}
      <MultiValueField
        label={t("Databases")}
        value={source.databases}
        options={(check?.databases ?? []).map((d) => ({ value: d }))}
        placeholder={t("All databases (empty)")}
        helperText={source.databases.length === 0 ? t("Empty backs up every database except the system ones. Check the connection to pick from the list.") : undefined}
        onChange={(databases) => change({ databases })}
      />
      {sql && (
        <>
          <FieldGrid columns={2}>
            <TextField size="small" label={t("Folder SQL Server writes backups to")} placeholder="D:\SQLBackup" helperText={t("As the database server sees it.")} value={source.server_folder} onChange={(e) => change({ server_folder: e.target.value })} />
            <TextField size="small" label={t("Same folder from this computer (optional)")} placeholder="\\SQLSRV01\SQLBackup" helperText={t("Leave empty when Quelt Secure Data runs on the database server.")} value={source.local_folder} onChange={(e) => change({ local_folder: e.target.value })} />
          </FieldGrid>
          <Typography sx={{ fontSize: 12, color: "text.secondary" }}>
            {t("SQL Server writes the .bak file itself, as a copy-only backup that does not disturb your own backup chain. Run Quelt Secure Data on the database server, or use a shared folder both can reach.")}
          </Typography>
        </>
      )}
      <Stack direction="row" spacing={1.5} sx={{ alignItems: "center", flexWrap: "wrap", rowGap: 1 }}>
        <Button variant="outlined" size="small" disabled={checking || source.host === ""} onClick={() => void runCheck()}>
          {t("Check connection")}
        </Button>
        <StatusLine busy={checking} error={checkError} success={check ? checkText(t, source.engine, check) : ""} />
      </Stack>
      <Typography sx={{ fontSize: 12, color: "text.secondary" }}>
        {sql
          ? t("Quelt Secure Data signs in to SQL Server itself; nothing else needs to be installed. Use an account that can back up every database (db_backupoperator, or sysadmin).")
          : t("{engine} dumps are made with the tools that come with Quelt Secure Data. Use an account that can read every database to back up.", { engine: databaseLabel(source.engine) })}
      </Typography>
    </Stack>
  );
}
