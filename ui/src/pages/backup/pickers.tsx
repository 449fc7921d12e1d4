// The folder pickers the restore and report views use (a bucket folder, a folder on this
// computer, a folder on a connection): the plan editor's, so every backup form browses alike.
export { ConnectionFolderPicker, LocalFolderPicker, QueltFolderPicker, type BucketFolder } from "./editor/pickers";
