# The duplicate-hash exchange between instances, as peer_hash.hpp writes and reads it. The field
# numbers are chosen so that the layout the schema compiler assigns is the one peers exchange; the
# tests decode our writer's bytes with this file to keep the two in step.
@0xaab4507c6df26925;

enum HashPhase {
  head @0;
  full @1;
}

struct HashRequest {
  phase @0 :HashPhase;
  fastMode @1 :Bool;
  headBytes @2 :UInt32;
  sampleBlocks @3 :UInt16;
  sampleThreshold @4 :UInt64;
  drives @5 :List(HashRequestDrive);
}

struct HashRequestDrive {
  drive @0 :UInt8;
  files @1 :List(HashRequestFile);
}

struct HashRequestFile {
  slot @0 :UInt32;
  size @1 :UInt64;
  modified @2 :UInt64;  # 100 ns ticks since 1601-01-01
}

struct HashReply {
  phase @0 :HashPhase;
  drives @1 :List(HashReplyDrive);
}

struct HashReplyDrive {
  drive @0 :UInt8;
  files @1 :List(HashReplyFile);
}

struct HashReplyFile {
  slot @0 :UInt32;
  status @1 :UInt16;
  digest @2 :UInt64;
}
