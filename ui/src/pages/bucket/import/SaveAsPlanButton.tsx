import { type ComponentType, useState } from "react";
import Button from "@mui/material/Button";
import { dialogApi, errorText } from "../../../lib/api";
import { useT } from "../../../lib/i18n";
import { toast } from "../../../lib/stores";

/** What the backup plan editor takes: no job for a new plan, the saved connections, the prefilled spec. */
export interface PlanEditorProps {
  job: null;
  connections: unknown[];
  initial: PlanInitial;
  onClose: () => void;
  onSaved: (plan: { spec: { name: string } }) => void;
}

/** The part of a new plan's settings that the folder-sync dialog fills in; the editor lays it over its defaults. */
export interface PlanInitial {
  name: string;
  source: { kind: "local"; path: string };
  targets: { destination: { kind: "storage"; profile_id: string; bucket: string; prefix: string }; skip_existing: boolean }[];
  include: string[];
  exclude: string[];
}

/** The folder's last "/" or "\" segment, else "Folder". */
export const folderName = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() || "Folder";

export function planInitial(o: { folder: string; profileId: string; bucket: string; prefix: string; include: string[]; exclude: string[]; skipExisting: boolean }, name = `${folderName(o.folder)} backup`): PlanInitial {
  return {
    name,
    source: { kind: "local", path: o.folder },
    targets: [{ destination: { kind: "storage", profile_id: o.profileId, bucket: o.bucket, prefix: o.prefix }, skip_existing: o.skipExisting }],
    include: o.include,
    exclude: o.exclude,
  };
}

interface Props {
  folder: string;
  profileId: string;
  bucket: string;
  prefix: string;
  include: string[];
  exclude: string[];
  skipExisting: boolean;
  disabled: boolean;
  editor?: ComponentType<PlanEditorProps>;
  onBusy: (busy: boolean) => void;
  onError: (message: string | null) => void;
}

export function SaveAsPlanButton({ editor: Editor, onBusy, onError, disabled, ...o }: Props) {
  const t = useT();
  const [editing, setEditing] = useState<{ connections: unknown[]; initial: PlanInitial } | null>(null);

  const open = async () => {
    onBusy(true);
    onError(null);
    let connections: unknown[] = [];
    let failure: string | null = null;
    try {
      connections = await dialogApi.listConnections();
    } catch (e) {
      failure = errorText(e);
    }
    onBusy(false);
    // Without the backup side there is nothing to save the plan in: its answer is the failure.
    if (!Editor) {
      onError(failure ?? t("The backup plan editor is not available in this window."));
      return;
    }
    const base = folderName(o.folder);
    setEditing({ connections, initial: planInitial(o, t("{name} backup", { name: base === "Folder" ? t("Folder") : base })) });
  };

  return (
    <>
      <Button disabled={disabled} onClick={() => void open()}>{t("Save as a backup plan…")}</Button>
      {Editor && editing && (
        <Editor
          job={null}
          connections={editing.connections}
          initial={editing.initial}
          onClose={() => setEditing(null)}
          onSaved={(plan) => {
            setEditing(null);
            toast.success(t("{name} saved. Manage it under Backup & recovery.", { name: plan.spec.name }));
          }}
        />
      )}
    </>
  );
}
