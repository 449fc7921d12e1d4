// The plan editor and the connection views, as the backup page mounts them.
export { PlanEditorDialog, type PlanEditorDialogProps } from "./PlanEditorDialog";
export { ConnectionsTab, type ConnectionsTabProps } from "./ConnectionsTab";
export { ConnectionEditorDialog, type ConnectionEditorProps } from "./ConnectionEditorDialog";
export { newSpec } from "./planRules";
export type { ConnectionEditorProps as ConnectionEditorDialogProps } from "./ConnectionEditorDialog";
