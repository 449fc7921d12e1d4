// The connections tab of the backup page: one box per saved connection with its address, its
// recorded host keys (SFTP) and what is missing; add, edit and delete.
import { useState } from "react";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Chip from "@mui/material/Chip";
import Stack from "@mui/material/Stack";
import Typography from "@mui/material/Typography";
import AddIcon from "@mui/icons-material/Add";
import { useT } from "../../../lib/i18n";
import { ConnectionEditorDialog, Fingerprints } from "./ConnectionEditorDialog";
import { connectionDetail, kindLabel, type ConnectionSummary } from "./shared";

export interface ConnectionsTabProps {
  connections: ConnectionSummary[];
  onChanged(): void;
  onDelete(c: ConnectionSummary): void;
}

/** Whether a connection lacks the password or sign-in it needs (SMB and SFTP with a key file need none). */
export const missesSecret = (c: ConnectionSummary) =>
  !c.has_secret && c.kind.type !== "smb" && !(c.kind.type === "sftp" && c.kind.key_file);

export function ConnectionsTab({ connections, onChanged, onDelete }: ConnectionsTabProps) {
  const t = useT();
  const [editing, setEditing] = useState<{ connection?: ConnectionSummary } | null>(null);
  return (
    <Stack spacing={1.5}>
      <Box>
        <Button variant="contained" startIcon={<AddIcon />} onClick={() => setEditing({})}>
          {t("Add connection")}
        </Button>
      </Box>
      {connections.length === 0 && (
        <Typography sx={{ fontSize: 13, color: "text.secondary" }}>
          {t("No connections yet. Add a server, OneDrive or Google Drive to sync with object storage. Folders on this computer need no connection.")}
        </Typography>
      )}
      {connections.map((c) => {
        const prints = c.host_key_fingerprints;
        return (
          <Box
            key={c.id}
            data-testid="connection-box"
            sx={{ border: 1, borderColor: "divider", borderRadius: 1.5, p: 1.5, display: "flex", gap: 1.5, alignItems: "flex-start", flexWrap: "wrap" }}
          >
            <Chip size="small" label={kindLabel(c.kind)} />
            <Box sx={{ flex: 1, minWidth: 200 }}>
              <Typography sx={{ fontSize: 14, fontWeight: 700, overflowWrap: "anywhere" }}>{c.name}</Typography>
              <Typography sx={{ fontSize: 13, color: "text.secondary", overflowWrap: "anywhere" }}>{connectionDetail(c.kind)}</Typography>
              {c.kind.type === "sftp" &&
                (prints.length > 0 ? (
                  <Box sx={{ mt: 0.5 }}>
                    <Typography sx={{ fontSize: 12, color: "text.secondary" }}>{t("Recorded host keys")}</Typography>
                    <Fingerprints fingerprints={prints} />
                  </Box>
                ) : (
                  <Typography sx={{ fontSize: 12, color: "warning.main", mt: 0.5 }}>
                    {t("Host key not recorded: no password or key is sent to this server until it is. Edit and save the connection while the server is reachable.")}
                  </Typography>
                ))}
              {missesSecret(c) && (
                <Typography sx={{ fontSize: 12, color: "error.main", mt: 0.5 }}>{t("Password or sign-in missing. Edit to enter it.")}</Typography>
              )}
            </Box>
            <Stack direction="row" spacing={1}>
              <Button size="small" onClick={() => setEditing({ connection: c })}>
                {t("Edit")}
              </Button>
              <Button size="small" color="error" onClick={() => onDelete(c)}>
                {t("Delete")}
              </Button>
            </Stack>
          </Box>
        );
      })}
      <ConnectionEditorDialog
        open={editing !== null}
        connection={editing?.connection}
        onClose={() => {
          setEditing(null);
          onChanged();
        }}
        onSaved={() => {
          setEditing(null);
          onChanged();
        }}
      />
    </Stack>
  );
}
