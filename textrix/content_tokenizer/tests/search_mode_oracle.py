# Prints, for every line of the corpus given as the first argument, the reference segmenter's
# fine-grained (search mode, hidden Markov model on) output as one JSON array per line:
# [[word, char_start, char_end], ...]. Used by segmenter_oracle_test as a black box.
import json
import logging
import sys

import jieba

jieba.setLogLevel(logging.ERROR)
with open(sys.argv[1], encoding="utf-8", newline="") as f:
    for line in f.read().split("\n"):
        words = [[w, s, e] for (w, s, e) in jieba.tokenize(line, mode="search", HMM=True)]
        print(json.dumps(words, ensure_ascii=False))
