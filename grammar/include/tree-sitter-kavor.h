#ifndef TREE_SITTER_KAVOR_H_
#define TREE_SITTER_KAVOR_H_

typedef struct TSLanguage TSLanguage;

#ifdef __cplusplus
extern "C" {
#endif

/* The Kavor language record (ABI 15); the same record on every call. */
const TSLanguage *tree_sitter_kavor(void);

#ifdef __cplusplus
}
#endif

#endif  // TREE_SITTER_KAVOR_H_
