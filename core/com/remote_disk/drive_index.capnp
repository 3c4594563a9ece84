# The whole local name index of an instance as one message, sent to an instance that mounts it.
# Field ordinals decide where each field lands (pinned by the golden bytes of the tests); never
# reorder or insert.
@0xc20ac2f0c74fa8e9;

struct RemoteDriveIndex {
  drives @0 :List(RemoteDriveSlots);
}

struct RemoteDriveSlots {
  slots @0 :List(RemoteSlot);
}

struct RemoteSlot {
  union {
    entry @0 :RemoteEntry;
    free @1 :Void;
  }
}

struct RemoteEntry {
  parent @0 :UInt32;
  isDir @1 :Bool;
  executable @2 :Bool;
  size @3 :UInt64;
  mtime @4 :UInt64;
  name @5 :Text;
}
