# The messages of a visual search sent to a peer instance and its answer. Ordinals follow the field
# order so that the compiler places every field where the wire tables put it (checked by the golden
# bytes of the tests); never reorder.
@0x8f746dd07affbb07;

struct VisualPeerRequest {
  topK @0 :UInt32;            # data bits 0-31
  fastMode @1 :Bool;          # data bit 32
  searchDetail @2 :UInt32;    # data bits 64-95
  minMatchCount @3 :UInt32;   # data bits 96-127
  reserved @4 :Text;          # pointer 0, written empty
  uploadId @5 :Text;          # pointer 1
  driveIndices @6 :List(UInt8);  # pointer 2
}

struct VisualPeerReply {
  hits @0 :List(VisualPeerHit);
}

struct VisualPeerHit {
  size @0 :UInt64;            # bits 0-63
  mediaKind @1 :UInt16;       # bits 64-79: 1 video, else image
  score @2 :Float32;          # bits 96-127
  queryStartMs @3 :UInt64;
  queryEndMs @4 :UInt64;
  targetStartMs @5 :UInt64;
  targetEndMs @6 :UInt64;
  matchCount @7 :UInt32;      # bits 384-415
  serverName @8 :Text;
  fullPath @9 :Text;
  name @10 :Text;
  preview @11 :VisualPeerPreview;
}

struct VisualPeerPreview {
  mime @0 :Text;
  data @1 :Data;
}
