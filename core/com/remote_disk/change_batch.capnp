# One change callback's body: the index operations a mounted instance applied during one second,
# grouped by the batch they came in. Field ordinals decide where each field lands (pinned by the
# golden bytes of the tests); never reorder or insert.
@0xd4e1b7a09c3f5e21;

struct ChangeBatch {
  drives @0 :List(DriveChanges);
}

struct DriveChanges {
  drive @0 :UInt8;
  events @1 :List(ChangeEvent);
}

struct ChangeEvent {
  kind @0 :UInt8;
  isDir @1 :Bool;
  executable @2 :Bool;
  aux32 @3 :UInt32;
  aux64 @4 :UInt64;
  size @5 :UInt64;
  mtime @6 :UInt64;
  path @7 :Text;
  entryId @8 :Data;
  parentId @9 :Data;
}
