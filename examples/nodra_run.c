/* nodra_run: runs a model through the public C interface (include/nodra/nodra.h)
   and reports its inputs and outputs, results, latency and profile. A plain C
   program: `nodra_run --help` explains every option. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "nodra/nodra.h"

/* Bounds Binding's dims and the local dims arrays. A longer --shape list is refused by
   parse_shape, and read_shape refuses a blob of higher rank before its dimensions are copied. */
#define MAX_RANK 16
/* --input and --shape each have a list of this size, and parse_options refuses a 65th entry in
   either. */
#define MAX_OPTIONS 64

/* Exit codes: 0 done, 1 the model or a file failed, 2 the command line is wrong. */
#define EXIT_FAILED 1
#define EXIT_USAGE 2

/* Bytes of a model encryption key. */
#define KEY_SIZE 32

/* The ranges and defaults quoted in this text are repeated as numbers in parse_options, so the two
   have to change together. */
static const char kUsage[] =
    "usage: nodra_run MODEL [options]\n"
    "       nodra_run --list-envs\n"
    "\n"
    "Opens MODEL (an ONNX file), fills every input, runs it and prints each output's\n"
    "shape and largest values and the latency of a prediction.\n"
    "\n"
    "Model and environment:\n"
    "  --info                 list every input and output (name, element type, shape)\n"
    "                         and stop without running; ? marks a dynamic dimension,\n"
    "                         or a shape known only once the inputs' shapes are given\n"
    "  --list-envs            list the execution environments (id, type, name) and\n"
    "                         stop\n"
    "  --env N                run on environment N of --list-envs (default: the CPU)\n"
    "  --threads N            worker threads, 0 to 32 (default 0: one per logical\n"
    "                         processor)\n"
    "  --no-fusion            build the graph without layer fusion\n"
    "  --memory-mode N        nodraSetMemoryMode bits, 0 to 31, set before the\n"
    "                         model opens (default: not set, the library's own;\n"
    "                         9 = 1 | 8 adds to it that a layer may write its\n"
    "                         output over an input's buffer)\n"
    "  --key-file FILE        the 32-byte key (nodra_encrypt --make-key) of an\n"
    "                         encrypted MODEL; never given on the command line\n"
    "\n"
    "Inputs (every input not given a file is filled):\n"
    "  --input NAME=FILE      raw little-endian float32 values for input NAME\n"
    "                         (repeatable; a FILE without NAME= feeds the first\n"
    "                         input). A single dynamic dimension is taken from the\n"
    "                         file's size.\n"
    "  --shape NAME=D1,D2,... the shape of input NAME (repeatable; without NAME= the\n"
    "                         first input); needed for dynamic dimensions of a filled\n"
    "                         input\n"
    "  --fill pattern|random|VALUE\n"
    "                         how inputs without a file are filled: a fixed pattern\n"
    "                         in [-0.5, 0.5) (default), pseudo-random values in\n"
    "                         [-1, 1) from --seed, or the constant VALUE\n"
    "  --seed N               seed of --fill random (default 1)\n"
    "\n"
    "Running and results:\n"
    "  --warmup N             untimed predictions before the timed ones (default 1)\n"
    "  --warmup-time MS       after them, more untimed predictions until MS\n"
    "                         milliseconds, 0 to 600000, have passed since the first\n"
    "                         one ended (default 0), so that processors left idle\n"
    "                         while the first prediction planned the network come up\n"
    "                         to speed (virtual machines)\n"
    "  --iterations N         timed predictions, 1 to 1000000 (default 10); their\n"
    "                         minimum, median, 90th percentile and maximum time are\n"
    "                         printed; each is a whole prediction: the inputs set,\n"
    "                         the run and every output read\n"
    "  --top K                largest values printed per output, 0 to 1000\n"
    "                         (default 5)\n"
    "  --output DIR           write each output as DIR/NAME.raw (float32) and\n"
    "                         DIR/NAME.shape (its dimensions, outermost first, on one\n"
    "                         line); characters other than letters, digits, '.', '-'\n"
    "                         and '_' in NAME become '_'\n"
    "  --profile              print the per-layer and per-layer-type profile of the\n"
    "                         timed runs\n"
    "  --memory               print the process's resident memory after the model\n"
    "                         opens, after the first prediction and at its peak\n"
    "                         (VmRSS and VmHWM of /proc/self/status; everything\n"
    "                         counted: code, mapped files and heap)\n"
    "  --help                 print this help and stop\n"
    "\n"
    "Exit status: 0 done, 1 the model, a file or a run failed, 2 a wrong command\n"
    "line.\n";

typedef enum { FILL_PATTERN, FILL_RANDOM, FILL_CONSTANT } FillMode;

/* NAME=VALUE arguments of --input and --shape; name is NULL without "NAME=". */
typedef struct {
    /* Allocated by split_named and freed at the end of main, whereas value points into argv and
       must not be freed. */
    char* name;
    const char* value;
} NamedValue;

/* One graph input or output. */
typedef struct {
    /* The binding owns name and data, which free_bindings releases; file is borrowed from the
       command line. */
    char* name;
    unsigned blob;
    /* A 0 stands for a dynamic dimension that has not been settled yet. */
    unsigned dims[MAX_RANK];
    unsigned rank;
    int unknown; /* the shape (its rank too) is known only once the inputs are */
    char type[32];
    float* data;
    /* The number of elements data was allocated for. read_outputs compares it with the current
       shape to decide whether the buffer can be kept. */
    unsigned long long count;
    const char* file; /* inputs: the --input file, if any */
} Binding;

typedef struct {
    const char* model;
    NamedValue inputs[MAX_OPTIONS];
    int input_count;
    NamedValue shapes[MAX_OPTIONS];
    int shape_count;
    const char* output_dir;
    const char* key_file;
    /* For env and memory_mode, -1 means that the option was not given, since 0 is a valid value of
       both. */
    long env, threads, warmup, warmup_ms, iterations, top, memory_mode;
    unsigned long seed;
    FillMode fill;
    float fill_value;
    int info, list_envs, profile, no_fusion, memory;
} Options;

/* Prints the status with its text and, when there is a network, the network's error detail on an
   indented second line. It returns EXIT_FAILED whatever the status, so a helper can return the
   call directly. Pass NULL for net when the failing call had no network. */
static int fail(NODRANetwork* net, const char* what, int status) {
    const char* detail = net ? nodraGetErrorDetail(net) : "";
    fprintf(stderr, "nodra_run: %s failed: %d (%s)%s%s\n", what, status,
            nodraGetStatusString(status), detail[0] ? "\n  " : "", detail);
    return EXIT_FAILED;
}

/* The value is printed directly after the message, so a message that takes one ends in a space.
   NULL prints the message alone. */
static int usage_error(const char* message, const char* value) {
    fprintf(stderr, "nodra_run: %s%s\n(nodra_run --help explains the options)\n", message,
            value ? value : "");
    return EXIT_USAGE;
}

/* A decimal in [min, max]; -1 otherwise (min is never negative here). */
static long parse_count(const char* text, long min, long max) {
    char* end = NULL;
    long value;
    /* strtol signals overflow only through errno, so it is cleared first. The end pointer catches
       the other bad forms: "" and "abc" consume nothing, and "12x" stops at the 'x'. */
    errno = 0;
    value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return -1;
    return value;
}

/* Reads "D1,D2,..." into dims; returns the rank, or -1 for a malformed list. */
static int parse_shape(const char* text, unsigned* dims) {
    int rank = 0;
    while (*text) {
        char* end = NULL;
        unsigned long value;
        errno = 0;
        value = strtoul(text, &end, 10);
        /* The rank test stands before the store, so a 17th dimension is refused instead of being
           written past dims. Zero is refused because this program uses it to mark a dynamic
           dimension. */
        if (errno != 0 || end == text || value == 0 || value > 0xFFFFFFFFul || rank == MAX_RANK) {
            return -1;
        }
        dims[rank++] = (unsigned)value;
        if (*end == ',') {
            ++end;
            /* Without this test "1,3," would end the loop and pass as rank 2. A doubled comma, as
               in "1,,3", is caught on the next turn, where strtoul consumes nothing. */
            if (*end == '\0') return -1;
        } else if (*end != '\0') {
            return -1;
        }
        text = end;
    }
    /* An empty text never enters the loop and gives rank 0, not an error. */
    return rank;
}

/* Splits "NAME=VALUE" (NAME non-empty); a text without '=' is all value. */
static int split_named(const char* text, NamedValue* out) {
    /* The first '=' is the separator, so a value may contain more of them: "data=a=b.raw" gives
       the name "data" and the value "a=b.raw". A text that begins with '=' is kept whole as the
       value. */
    const char* eq = strchr(text, '=');
    out->name = NULL;
    out->value = text;
    if (!eq || eq == text) return 0;
    out->name = (char*)malloc((size_t)(eq - text) + 1);
    if (!out->name) return -1;
    memcpy(out->name, text, (size_t)(eq - text));
    out->name[eq - text] = '\0';
    out->value = eq + 1;
    return 0;
}

/* The element count of a shape; 0 when it is empty or does not fit the interface's
   32-bit float counts. */
static unsigned long long element_count(const unsigned* dims, unsigned rank) {
    /* Starting from 1 gives a shape of rank 0, a scalar, the count 1. */
    unsigned long long count = 1;
    unsigned i;
    for (i = 0; i < rank; ++i) {
        /* Dividing the limit keeps the test itself from overflowing. For 65536 by 65536 the second
           turn compares 65536 with 4294967295 / 65536 = 65535 and returns 0. A zero dimension
           skips the division and makes the count 0, which later factors cannot change. */
        if (dims[i] != 0 && count > 0xFFFFFFFFull / dims[i]) return 0;
        count *= dims[i];
    }
    return count;
}

static int has_dynamic_dim(const Binding* b) {
    unsigned i;
    /* An unknown shape has rank 0, so the loop alone would find no zero and call it settled. */
    if (b->unknown) return 1;
    for (i = 0; i < b->rank; ++i)
        if (b->dims[i] == 0) return 1;
    return 0;
}

static void print_dims(FILE* out, const Binding* b) {
    unsigned i;
    /* A lone ? means that even the rank is unknown, while a known rank prints as, for example,
       [?,3,224,224]. */
    if (b->unknown) {
        fputc('?', out);
        return;
    }
    fputc('[', out);
    for (i = 0; i < b->rank; ++i) {
        if (i) fputc(',', out);
        if (b->dims[i] == 0) {
            fputc('?', out);
        } else {
            fprintf(out, "%u", b->dims[i]);
        }
    }
    fputc(']', out);
}

static double seconds_now(void) {
    struct timespec now;
    /* The monotonic clock does not jump when the system time is set. Its starting point is
       arbitrary, so only differences between two readings mean anything. */
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

/* A "kB" line of /proc/self/status (such as "VmRSS:") in MB; -1 where it cannot be read. */
static double status_mb(const char* key) {
    char line[256];
    double mb = -1.0;
    const size_t length = strlen(key);
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return mb;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, key, length) == 0) {
            /* strtod skips the blanks after the key and stops at the unit: a line holding
               "VmRSS:", blanks and "204800 kB" gives 204800 / 1024 = 200.0. */
            mb = strtod(line + length, NULL) / 1024.0;
            break;
        }
    }
    fclose(f);
    return mb;
}

/* Each name listed here needs its own branch in the second half of parse_options. A listed name
   without a branch would have its value skipped silently, and a branch whose name is not listed
   would be rejected as an unknown option. */
static int is_value_option(const char* arg) {
    static const char* const kValueOptions[] = {
        "--input",   "--shape",  "--output",      "--env",        "--memory-mode",
        "--threads", "--warmup", "--warmup-time", "--iterations", "--top",
        "--seed",    "--fill",   "--key-file"};
    size_t i;
    for (i = 0; i < sizeof kValueOptions / sizeof kValueOptions[0]; ++i)
        if (strcmp(arg, kValueOptions[i]) == 0) return 1;
    return 0;
}

/* Returns 0 when the program should go on, -1 when --help was printed, and EXIT_USAGE after a
   message about a wrong argument. Main maps the -1 to a successful exit. */
static int parse_options(int argc, char** argv, Options* o) {
    int a;
    /* The clearing comes before the first return because main's cleanup reads input_count and
       shape_count even when parsing fails. */
    memset(o, 0, sizeof *o);
    o->env = -1;
    o->memory_mode = -1;
    o->warmup = 1;
    o->iterations = 10;
    o->top = 5;
    o->seed = 1;
    o->fill = FILL_PATTERN;
    for (a = 1; a < argc; ++a) {
        const char* arg = argv[a];
        /* NULL after the last argument. Otherwise the next argument is taken as the value whatever
           it looks like, so "--env --info" fails in parse_count rather than being seen as two
           options. */
        const char* value = a + 1 < argc ? argv[a + 1] : NULL;
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(kUsage, stdout);
            return -1;
        } else if (strcmp(arg, "--info") == 0) {
            o->info = 1;
            continue;
        } else if (strcmp(arg, "--list-envs") == 0) {
            o->list_envs = 1;
            continue;
        } else if (strcmp(arg, "--profile") == 0) {
            o->profile = 1;
            continue;
        } else if (strcmp(arg, "--no-fusion") == 0) {
            o->no_fusion = 1;
            continue;
        } else if (strcmp(arg, "--memory") == 0) {
            o->memory = 1;
            continue;
        } else if (arg[0] != '-' && !o->model) {
            o->model = arg;
            continue;
        } else if (arg[0] != '-') {
            return usage_error("unexpected argument ", arg);
        } else if (!is_value_option(arg)) {
            return usage_error("unknown option ", arg);
        } else if (!value) {
            return usage_error("missing value of ", arg);
        }
        /* Options with a value. */
        if (strcmp(arg, "--input") == 0 || strcmp(arg, "--shape") == 0) {
            /* Only --input and --shape reach this branch, so the character after the dashes tells
               them apart. */
            const int is_input = arg[2] == 'i';
            NamedValue* list = is_input ? o->inputs : o->shapes;
            int* count = is_input ? &o->input_count : &o->shape_count;
            if (*count == MAX_OPTIONS) return usage_error("too many ", arg);
            /* The count goes up only after the split has succeeded, so the cleanup in main visits
               only completed entries. */
            if (split_named(value, &list[*count]) != 0) return usage_error("out of memory", NULL);
            ++*count;
        } else if (strcmp(arg, "--output") == 0) {
            o->output_dir = value;
        } else if (strcmp(arg, "--key-file") == 0) {
            o->key_file = value;
        } else if (strcmp(arg, "--env") == 0) {
            if ((o->env = parse_count(value, 0, 0x7FFFFFFF)) < 0)
                return usage_error("--env takes an environment id of --list-envs, not ", value);
        } else if (strcmp(arg, "--memory-mode") == 0) {
            if ((o->memory_mode = parse_count(value, 0, 31)) < 0)
                return usage_error("--memory-mode takes 0 to 31, not ", value);
        } else if (strcmp(arg, "--threads") == 0) {
            if ((o->threads = parse_count(value, 0, 32)) < 0)
                return usage_error("--threads takes 0 to 32, not ", value);
        } else if (strcmp(arg, "--warmup") == 0) {
            if ((o->warmup = parse_count(value, 0, 1000000)) < 0)
                return usage_error("--warmup takes 0 to 1000000, not ", value);
        } else if (strcmp(arg, "--warmup-time") == 0) {
            if ((o->warmup_ms = parse_count(value, 0, 600000)) < 0)
                return usage_error("--warmup-time takes 0 to 600000 (ms), not ", value);
        } else if (strcmp(arg, "--iterations") == 0) {
            if ((o->iterations = parse_count(value, 1, 1000000)) < 0)
                return usage_error("--iterations takes 1 to 1000000, not ", value);
        } else if (strcmp(arg, "--top") == 0) {
            if ((o->top = parse_count(value, 0, 1000)) < 0)
                return usage_error("--top takes 0 to 1000, not ", value);
        } else if (strcmp(arg, "--seed") == 0) {
            long seed = parse_count(value, 0, 0x7FFFFFFF);
            if (seed < 0) return usage_error("--seed takes 0 to 2147483647, not ", value);
            o->seed = (unsigned long)seed;
        } else if (strcmp(arg, "--fill") == 0) {
            if (strcmp(value, "pattern") == 0) {
                o->fill = FILL_PATTERN;
            } else if (strcmp(value, "random") == 0) {
                o->fill = FILL_RANDOM;
            } else {
                char* end = NULL;
                double constant;
                errno = 0;
                constant = strtod(value, &end);
                /* isfinite refuses "inf" and "nan", which strtod accepts. The bound lies just
                   under the largest float, about 3.4028e38, so the conversion below stays finite. */
                if (errno != 0 || end == value || *end != '\0' || !isfinite(constant) ||
                    fabs(constant) > 3.4e38)
                    return usage_error("--fill takes pattern, random or a number, not ", value);
                o->fill = FILL_CONSTANT;
                o->fill_value = (float)constant;
            }
        }
        ++a; /* the option's value */
    }
    /* --list-envs is the one mode that runs without a model. */
    if (!o->model && !o->list_envs) return usage_error("no model given", NULL);
    return 0;
}

/* Clears a secret in a way the compiler keeps. */
static void wipe(unsigned char* bytes, size_t size) {
    /* Writes through a volatile pointer count as observable behaviour, so they are kept even when
       the buffer is not read again. */
    volatile unsigned char* p = bytes;
    while (size--) *p++ = 0;
}

/* Reads the 32 key bytes of path into key; 0 when the file holds exactly them. */
static int read_key_file(const char* path, unsigned char* key) {
    FILE* in = fopen(path, "rb");
    size_t got;
    int extra;
    if (!in) {
        fprintf(stderr, "nodra_run: cannot open the key file %s: %s\n", path, strerror(errno));
        return EXIT_FAILED;
    }
    got = fread(key, 1, KEY_SIZE, in);
    /* One more read tells a file of exactly 32 bytes from a longer one, whose first 32 bytes would
       otherwise pass as the key. */
    extra = fgetc(in);
    fclose(in);
    if (got != KEY_SIZE || extra != EOF) {
        fprintf(stderr, "nodra_run: the key file %s must hold exactly %d bytes\n", path, KEY_SIZE);
        return EXIT_FAILED;
    }
    return 0;
}

/* Works without a network, which is why fail gets NULL here and no error detail is printed. */
static int list_environments(void) {
    unsigned count = 0, i;
    int status = nodraGetEnvironmentCount(&count);
    if (status != 0) return fail(NULL, "nodraGetEnvironmentCount", status);
    printf("environments:\n");
    for (i = 0; i < count; ++i) {
        NODRAEnvironment env;
        /* Stays "?" for a type that matches none of the three constants below. */
        const char* type = "?";
        if ((status = nodraGetEnvironment(&env, i, NODRA_ENVIRONMENT_VERSION)) != 0)
            return fail(NULL, "nodraGetEnvironment", status);
        if (env.type == NODRA_ENVIRONMENT_CPU) type = "cpu";
        if (env.type == NODRA_ENVIRONMENT_CPU_BLAS) type = "cpu+blas";
        if (env.type == NODRA_ENVIRONMENT_ACCELERATOR) type = "accelerator";
        /* The number shown is the environment's own id, not the loop index. It is the number that
           --env expects. */
        printf("  %d\t%s\t%s%s\n", env.id, type, env.name,
               (env.properties & NODRA_ENVIRONMENT_PROPERTY_FP16) ? "\t(half precision)" : "");
    }
    return 0;
}

/* The graph summary; NULL (with a message) when it cannot be had. */
static char* read_summary(NODRANetwork* net) {
    size_t length = 0;
    char* text;
    /* The summary is fetched in two calls: its length first, then the text into a buffer of that
       size. The caller owns the returned text and frees it. */
    int status = nodraGetSummaryLength(net, &length);
    if (status != 0) {
        fail(net, "nodraGetSummaryLength", status);
        return NULL;
    }
    text = (char*)malloc(length);
    if (!text) {
        fprintf(stderr, "nodra_run: out of memory\n");
        return NULL;
    }
    if ((status = nodraSummary(net, text, length)) != 0) {
        fail(net, "nodraSummary", status);
        free(text);
        return NULL;
    }
    return text;
}

/* The summary's blob-table line of blob `name` ("Index\tName\tDatatype\tDim\t" then
   the dimensions right-aligned under R Shape columns, then "HasData\tOptimizeStatus"),
   split at its tabs; the number of fields, 0 when the table does not list it. */
static int summary_fields(const char* summary, const char* name, char* line_copy, size_t size,
                          char** fields, int capacity) {
    const char* line = summary ? strstr(summary, "====BlobInfo====\n") : NULL;
    const size_t name_length = strlen(name);
    if (!line) return 0;
    /* Each turn starts at the newline that ends the previous line, the first being the end of the
       section heading. The table stops at the end of the text or at a line beginning with '=',
       which opens the next section. */
    for (line = strchr(line, '\n'); line && line[1] && line[1] != '='; line = strchr(line, '\n')) {
        const char* field = strchr(++line, '\t'); /* after the index */
        const size_t length = strcspn(line, "\n");
        int count = 0;
        char* cursor;
        /* The tab behind the name has to match as well, otherwise a search for "conv1" would stop
           at the row of "conv10". */
        if (!field || strncmp(field + 1, name, name_length) != 0 || field[1 + name_length] != '\t')
            continue;
        /* A row that does not fit the copy with its terminator is reported as not listed, not cut
           short. */
        if (length >= size) return 0;
        memcpy(line_copy, line, length);
        line_copy[length] = '\0';
        /* Every tab passed becomes a terminator, so the fields are strings inside line_copy and
           last only as long as that buffer. Splitting stops at capacity. */
        for (cursor = line_copy; cursor && count < capacity; ++count) {
            fields[count] = cursor;
            cursor = strchr(cursor, '\t');
            if (cursor) *cursor++ = '\0';
        }
        return count;
    }
    return 0;
}

/* The element type of a blob as the summary knows it ("?" when it does not), and,
   with `shape`, its shape: a dynamic dimension not yet settled is 0, and a rank-0
   entry of an unsettled blob means its shape is not known at all. A caller that asks
   for many blobs passes the summary it read once (reading it is linear in the graph);
   with NULL the summary is read here. */
static void summary_blob(NODRANetwork* net, const char* given, Binding* b, int shape) {
    char line[4096], *fields[MAX_RANK + 64];
    char* own = given ? NULL : read_summary(net);
    const char* summary = given ? given : own;
    const int count = summary_fields(summary, b->name, line, sizeof line, fields,
                                     (int)(sizeof fields / sizeof fields[0]));
    snprintf(b->type, sizeof b->type, "?");
    if (count >= 3) snprintf(b->type, sizeof b->type, "%s", fields[2]);
    if (shape) {
        /* Six fields are fixed: four before the shape columns and two after. With 10 fields there
           are 4 shape columns, and a blob of rank 2 has its dimensions right-aligned in the last
           two, at fields 4 + 4 - 2 = 6 and 7. */
        const int columns = count - 6; /* the Shape columns */
        const long rank = count >= 6 ? strtol(fields[3], NULL, 10) : -1;
        long i;
        /* A blob missing from the table has rank -1 here and so also counts as unknown. The test
           against columns keeps the loop below from reading fields that belong to other columns. */
        b->unknown = rank <= 0 || rank > MAX_RANK || rank > columns;
        b->rank = b->unknown ? 0 : (unsigned)rank;
        for (i = 0; i < (long)b->rank; ++i)
            b->dims[i] = (unsigned)strtoul(fields[4 + columns - rank + i], NULL, 10);
    }
    /* NULL when the caller supplied the summary, so the caller's text is left alone. */
    free(own);
}

/* Fills the names, blob indices, shapes and (with a summary) element types of the
   graph's inputs or outputs. */
static int read_bindings(NODRANetwork* net, int inputs, Binding** list, unsigned* count) {
    unsigned i;
    int status = inputs ? nodraGetInputBlobCount(net, count) : nodraGetOutputBlobCount(net, count);
    if (status != 0) return fail(net, inputs ? "nodraGetInputBlobCount" : "nodraGetOutputBlobCount",
                                 status);
    *list = (Binding*)calloc(*count ? *count : 1, sizeof(Binding));
    if (!*list) return fail(net, "allocating", NODRA_STATUS_MEMORY_INSUFFICIENT);
    /* A failure in this loop leaves the list with its finished entries. calloc has set the
       remaining pointers to NULL, so main can pass a partly filled list to free_bindings. */
    for (i = 0; i < *count; ++i) {
        Binding* b = &(*list)[i];
        size_t length = 0;
        status = inputs ? nodraGetBlobIndexByInputIndex(net, &b->blob, i)
                        : nodraGetBlobIndexByOutputIndex(net, &b->blob, i);
        if (status != 0) return fail(net, "looking up a blob index", status);
        if ((status = nodraGetBlobNameLengthByIndex(net, b->blob, &length)) != 0)
            return fail(net, "nodraGetBlobNameLengthByIndex", status);
        if (!(b->name = (char*)malloc(length)))
            return fail(net, "allocating", NODRA_STATUS_MEMORY_INSUFFICIENT);
        if ((status = nodraFindBlobNameByIndex(net, b->name, length, b->blob)) != 0)
            return fail(net, "nodraFindBlobNameByIndex", status);
        /* Holds until summary_blob replaces it with the type found in the summary. */
        snprintf(b->type, sizeof b->type, "?");
    }
    return 0;
}

/* The shape of a blob. The interface refuses the shape of an unsettled blob, so
   that one is read from the summary (a dynamic dimension then reads as 0). */
static int read_shape(NODRANetwork* net, Binding* b) {
    int status = nodraGetBlobDim(net, &b->rank, b->blob);
    b->unknown = 0;
    /* An excessive rank becomes an error status here, so the next line does not fetch a shape that
       dims has no room for. */
    if (status == 0 && b->rank > MAX_RANK) status = NODRA_STATUS_NDIMENSION_SHAPE;
    if (status == 0) status = nodraGetBlobShapeND(net, b->dims, MAX_RANK, b->blob);
    /* This path also returns 0, so success does not mean that the shape is settled. Callers that
       need a complete shape must ask has_dynamic_dim. */
    if (status == NODRA_STATUS_UNSETTLED_SHAPE) {
        summary_blob(net, NULL, b, 1);
        return 0;
    }
    if (status != 0) {
        fprintf(stderr, "nodra_run: the shape of %s cannot be read\n", b->name);
        return fail(net, "reading a blob shape", status);
    }
    return 0;
}

/* Accepts a list that was never allocated and entries without a name or data, so main can call it
   from any point of failure. */
static void free_bindings(Binding* list, unsigned count) {
    unsigned i;
    if (!list) return;
    for (i = 0; i < count; ++i) {
        free(list[i].name);
        free(list[i].data);
    }
    free(list);
}

static Binding* find_binding(Binding* list, unsigned count, const char* name) {
    unsigned i;
    for (i = 0; i < count; ++i)
        if (strcmp(list[i].name, name) == 0) return &list[i];
    return NULL;
}

/* The input an --input or --shape option names (the first input without a name). */
static Binding* named_input(Binding* inputs, unsigned count, const NamedValue* option,
                            const char* what) {
    /* Without a name the option applies to the first input, and a model without inputs gives NULL.
       The message below then lists the names that would have been accepted. */
    Binding* b = option->name ? find_binding(inputs, count, option->name)
                              : (count ? &inputs[0] : NULL);
    unsigned i;
    if (b) return b;
    fprintf(stderr, "nodra_run: %s %s%s: the model's inputs are", what,
            option->name ? option->name : "", option->name ? "=..." : "");
    for (i = 0; i < count; ++i) fprintf(stderr, " %s", inputs[i].name);
    fprintf(stderr, count ? "\n" : " none\n");
    return NULL;
}

static long file_size(const char* path) {
    struct stat info;
    /* Only a regular file has a size that tells how much data it holds, so directories and pipes
       give -1 just as a missing file does. */
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return (long)info.st_size;
}

/* Reads exactly count float32 values of a raw file. */
static int read_values(const char* path, float* values, unsigned long long count) {
    FILE* file = fopen(path, "rb");
    long size = file_size(path);
    if (!file || size < 0) {
        fprintf(stderr, "nodra_run: cannot open %s\n", path);
        if (file) fclose(file);
        return EXIT_FAILED;
    }
    /* The size must match exactly, which catches a file of another shape or element width before
       any value is used. An input of shape [1,3,224,224] has 150528 values and needs 602112 bytes. */
    if ((unsigned long long)size != count * sizeof(float)) {
        fprintf(stderr, "nodra_run: %s must hold %llu float32 values (%llu bytes)\n", path, count,
                count * (unsigned long long)sizeof(float));
        fclose(file);
        return EXIT_FAILED;
    }
    if (count != 0 && fread(values, sizeof(float), (size_t)count, file) != count) {
        fprintf(stderr, "nodra_run: cannot read %s\n", path);
        fclose(file);
        return EXIT_FAILED;
    }
    fclose(file);
    return 0;
}

/* Settles one dynamic dimension of an input from its file's size. */
static int shape_from_file(NODRANetwork* net, Binding* b) {
    unsigned dims[MAX_RANK], i, dynamic = 0, at = 0;
    unsigned long long rest;
    long size = file_size(b->file);
    int status;
    for (i = 0; i < b->rank; ++i) {
        dims[i] = b->dims[i];
        if (b->dims[i] == 0) {
            ++dynamic;
            at = i;
            /* The open dimension counts as 1 for now, so that the product below covers exactly the
               others. */
            dims[i] = 1;
        }
    }
    if (b->unknown || dynamic != 1 || size <= 0) return 0; /* left to the checks that follow */
    /* Bytes taken by one step of the open dimension. For [?,3,224,224] this is 150528 * 4 =
       602112, so a file of 1204224 bytes settles the dimension at 2. */
    rest = element_count(dims, b->rank) * sizeof(float);
    /* A size that is no whole multiple leaves the shape as it was and still returns 0. Main then
       finds the dimension open and asks for --shape. */
    if (rest == 0 || (unsigned long long)size % rest != 0 ||
        (unsigned long long)size / rest > 0xFFFFFFFFull)
        return 0;
    dims[at] = (unsigned)((unsigned long long)size / rest);
    if ((status = nodraSetInputBlobShapeND(net, dims, b->rank, b->blob)) != 0)
        return fail(net, "nodraSetInputBlobShapeND", status);
    return 0;
}

/* xorshift64*: reproducible values in [-1, 1). */
static float next_random(unsigned long long* state) {
    *state ^= *state >> 12;
    *state ^= *state << 25;
    *state ^= *state >> 27;
    /* The shift keeps the upper 53 bits, as many as a double holds exactly. Dividing by 2 to the
       power 53 maps them to [0, 1), and the last step stretches that to [-1, 1). */
    return (float)((double)((*state * 2685821657736338717ull) >> 11) / 9007199254740992.0 * 2.0 -
                   1.0);
}

/* All filled inputs draw from one random state, so a second input continues the sequence instead
   of repeating it. Inputs read from a file do not advance it, so giving one a file changes the
   random values of the inputs after it. */
static void fill_values(const Options* o, float* values, unsigned long long count,
                        unsigned long long* random_state) {
    unsigned long long i;
    for (i = 0; i < count; ++i) {
        switch (o->fill) {
            case FILL_RANDOM:
                values[i] = next_random(random_state);
                break;
            case FILL_CONSTANT:
                values[i] = o->fill_value;
                break;
            default: /* the same numbers on every run */
                /* The values repeat after 101 elements. Element 0 gives -0.5, element 1 gives 37 /
                   101 - 0.5, about -0.134, and element 3 gives 111 % 101 = 10 and so about -0.401. */
                values[i] = (float)((i * 37u) % 101u) / 101.0f - 0.5f;
                break;
        }
    }
}

static void print_info(const Binding* inputs, unsigned input_count, const Binding* outputs,
                       unsigned output_count) {
    unsigned i;
    printf("inputs:\n");
    for (i = 0; i < input_count; ++i) {
        printf("  %s\t%s\t", inputs[i].name, inputs[i].type);
        print_dims(stdout, &inputs[i]);
        printf("\n");
    }
    printf("outputs:\n");
    for (i = 0; i < output_count; ++i) {
        printf("  %s\t%s\t", outputs[i].name, outputs[i].type);
        print_dims(stdout, &outputs[i]);
        printf("\n");
    }
}

/* One prediction: every input set, the graph run. */
static int predict(NODRANetwork* net, const Binding* inputs, unsigned input_count) {
    unsigned i;
    int status;
    for (i = 0; i < input_count; ++i) {
        /* The cast keeps the whole count, because element_count returns 0 for anything above 32
           bits and main refuses an input with count 0. */
        status = nodraSetInputBlobData(net, inputs[i].data, (unsigned)inputs[i].count,
                                       inputs[i].blob);
        if (status != 0) {
            fprintf(stderr, "nodra_run: input %s\n", inputs[i].name);
            return fail(net, "nodraSetInputBlobData", status);
        }
    }
    if ((status = nodraUpdate(net)) != 0) return fail(net, "nodraUpdate", status);
    return 0;
}

/* Reads every output into its binding (shape, room and values), as a host does after
   each prediction: on an accelerator environment this waits for the device, so a
   timed prediction is the whole of it, not only the work queued. */
static int read_outputs(NODRANetwork* net, Binding* outputs, unsigned output_count) {
    unsigned i;
    int status;
    for (i = 0; i < output_count; ++i) {
        Binding* b = &outputs[i];
        unsigned long long count;
        /* The shape is read again after each prediction, and the buffer follows it. This function
           returns -1 or EXIT_FAILED on failure, so callers test only for nonzero. */
        if (read_shape(net, b) != 0) return -1;
        count = element_count(b->dims, b->rank);
        /* A buffer of the right size is reused, so later predictions with the same output shape do
           not spend timed work on allocation. */
        if (!b->data || count != b->count) {
            free(b->data);
            b->count = count;
            /* An empty output still gets one byte, so a NULL here means that memory ran out. */
            if (!(b->data = (float*)malloc(count ? (size_t)count * sizeof(float) : 1))) {
                fprintf(stderr, "nodra_run: out of memory\n");
                return -1;
            }
        }
        if ((status = nodraGetBlobData(net, b->data, (unsigned)b->count, b->blob)) != 0) {
            fprintf(stderr, "nodra_run: output %s\n", b->name);
            return fail(net, "nodraGetBlobData", status);
        }
    }
    return 0;
}

static int compare_doubles(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    /* Compares instead of subtracting, because a difference converted to int would turn 0.3 ms
       into 0 and make unequal times look equal. */
    return x < y ? -1 : x > y;
}

/* Makes one pass over the data per printed value, which keeps the output itself unsorted for
   write_output. The cost is top times count comparisons. */
static void print_top(const Binding* b, long top) {
    unsigned long long i;
    long k;
    char* taken = (char*)calloc(b->count ? (size_t)b->count : 1, 1);
    if (!taken) return;
    if ((unsigned long long)top > b->count) top = (long)b->count;
    printf("top %ld:", top);
    /* Repeated selection of the largest value not yet taken (NaN never). */
    for (k = 0; k < top; ++k) {
        unsigned long long best = 0;
        int found = 0;
        for (i = 0; i < b->count; ++i) {
            if (taken[i] || isnan(b->data[i])) continue;
            /* The strict comparison leaves ties to the lower index: for the values 3, 7, 7 and a
               top of 2 the line reads [1]=7 [2]=7. */
            if (!found || b->data[i] > b->data[best]) {
                best = i;
                found = 1;
            }
        }
        /* Only NaN values are left, so fewer entries can appear than the number in the heading. */
        if (!found) break;
        printf(" [%llu]=%g", best, b->data[best]);
        taken[best] = 1;
    }
    printf("\n");
    free(taken);
}

/* mkdir -p. */
static int make_directories(const char* path) {
    char* copy = (char*)malloc(strlen(path) + 1);
    char* slash;
    int result = 0;
    if (!copy) return -1;
    strcpy(copy, path);
    /* The search starts behind the first character so that the leading slash of an absolute path
       is not cut to an empty name. For "a/b/c" the loop creates "a" and "a/b", and the call after
       it creates the full path. */
    for (slash = strchr(copy + 1, '/'); slash && result == 0; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        /* A directory that exists already is no error, which also lets main call this once per
           output. */
        if (mkdir(copy, 0777) != 0 && errno != EEXIST) result = -1;
        *slash = '/';
    }
    if (result == 0 && mkdir(copy, 0777) != 0 && errno != EEXIST) result = -1;
    free(copy);
    return result;
}

/* DIR/NAME.raw and DIR/NAME.shape of one output. */
static int write_output(const char* dir, const Binding* b) {
    /* The 8 extra bytes hold the slash, the longer suffix ".shape" with its 6 characters, and the
       terminator. */
    const size_t length = strlen(dir) + strlen(b->name) + 8;
    char* path = (char*)malloc(length);
    char* name;
    FILE* file;
    unsigned i;
    int result = EXIT_FAILED;
    if (!path) return EXIT_FAILED;
    snprintf(path, length, "%s/%s", dir, b->name);
    /* Only the part behind the directory is rewritten, so a slash in an output's name becomes '_'
       and does not lead into another directory. */
    for (name = path + strlen(dir) + 1; *name; ++name) {
        const char c = *name;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_'))
            *name = '_';
    }
    /* Marks the end of the cleaned name. Both suffixes are written at this spot, the second over
       the first. */
    name = path + strlen(path);
    strcpy(name, ".raw");
    file = fopen(path, "wb");
    if (!file || (b->count && fwrite(b->data, sizeof(float), (size_t)b->count, file) != b->count))
        goto done;
    /* Buffered data may reach the disk only at the close, so its result counts as part of the
       write. The stream is gone even when fclose fails, and the NULL keeps the cleanup from
       closing it twice. */
    if (fclose(file) != 0) {
        file = NULL;
        goto done;
    }
    strcpy(name, ".shape");
    file = fopen(path, "w");
    if (!file) goto done;
    /* The separator goes before every dimension but the first, so the line has no trailing blank.
       Rank 0 gives an empty line. */
    for (i = 0; i < b->rank; ++i) fprintf(file, i ? " %u" : "%u", b->dims[i]);
    fputc('\n', file);
    if (fclose(file) != 0) {
        file = NULL;
        goto done;
    }
    file = NULL;
    result = 0;
done:
    if (file) fclose(file);
    /* path still carries the suffix in use at the time, so the message names the file that failed. */
    if (result != 0) fprintf(stderr, "nodra_run: cannot write %s\n", path);
    free(path);
    return result;
}

/* The summary's per-layer table and profile sections (its blob and memory tables
   left out). */
static void print_profile(const char* summary) {
    const char* line = summary;
    int keep = 0;
    printf("profile:\n");
    while (line && *line) {
        const char* end = strchr(line, '\n');
        const size_t length = end ? (size_t)(end - line) : strlen(line);
        /* Each heading decides anew, so an unlisted section switches printing off until the next
           listed one. The heading is printed along with its section, and empty lines are dropped. */
        if (strncmp(line, "====", 4) == 0) {
            keep = strncmp(line, "====LayerInfo", 13) == 0 ||
                   strncmp(line, "====LayerLog", 12) == 0 ||
                   strncmp(line, "====Profile", 11) == 0;
        }
        if (keep && length > 0) printf("%.*s\n", (int)length, line);
        line = end ? end + 1 : NULL;
    }
}

int main(int argc, char** argv) {
    Options o;
    NODRANetwork* net = NULL;
    Binding *inputs = NULL, *outputs = NULL;
    unsigned input_count = 0, output_count = 0, i;
    /* Set below from a constant combined with the seed. The seed has at most 31 bits, so the upper
       half of the constant survives and the state cannot be 0, a value this generator would never
       leave. */
    unsigned long long random_state;
    double* times = NULL;
    char* summary = NULL;
    /* The result starts as a failure and changes only for a finished mode or a command-line error,
       so a plain jump to done after a message exits with 1. */
    int status, result = EXIT_FAILED;
    long k;
    long warmups = 0;
    double open_mb = -1.0, first_mb = -1.0;

    if ((status = parse_options(argc, argv, &o)) != 0) {
        result = status < 0 ? 0 : status; /* --help: done */
        goto done;
    }
    if (o.list_envs) {
        result = list_environments();
        goto done;
    }

    /* An env of -1, meaning that --env was not given, is passed on as it stands and selects the
       default environment. */
    if ((status = nodraCreate(&net, (int)o.env, (unsigned)o.threads)) != 0) {
        fail(NULL, "nodraCreate", status);
        if (o.env >= 0) fprintf(stderr, "  (nodra_run --list-envs lists the environments)\n");
        goto done;
    }
    /* Fusion, memory mode and key are set before the model is opened, because opening is the step
       they act on. */
    if (o.no_fusion && (status = nodraDisableLayerFusion(net)) != 0) {
        fail(net, "nodraDisableLayerFusion", status);
        goto done;
    }
    if (o.memory_mode >= 0 && (status = nodraSetMemoryMode(net, (unsigned)o.memory_mode)) != 0) {
        fail(net, "nodraSetMemoryMode", status);
        goto done;
    }
    if (o.key_file) {
        unsigned char key[KEY_SIZE];
        if (read_key_file(o.key_file, key) != 0) goto done;
        status = nodraSetEncryptionKey(net, key, KEY_SIZE);
        /* The local copy is cleared before the status is looked at, so the success and failure
           paths both leave this block without it. */
        wipe(key, sizeof key);
        if (status != 0) {
            fail(net, "nodraSetEncryptionKey", status);
            goto done;
        }
    }
    if ((status = nodraOpenWeightFileA(net, o.model)) != 0) {
        fail(net, "opening the model", status);
        goto done;
    }
    open_mb = status_mb("VmRSS:");
    if (read_bindings(net, 1, &inputs, &input_count) != 0 ||
        read_bindings(net, 0, &outputs, &output_count) != 0)
        goto done;

    /* Shapes given on the command line, then the files. */
    for (k = 0; k < o.shape_count; ++k) {
        unsigned dims[MAX_RANK];
        const int rank = parse_shape(o.shapes[k].value, dims);
        /* The name is looked up before the parsed rank is judged. An unknown input therefore exits
           with 1 even if its shape is malformed too, while a bad shape for a known input exits
           with 2. */
        Binding* b = named_input(inputs, input_count, &o.shapes[k], "--shape");
        if (!b) goto done;
        if (rank < 0) {
            result = usage_error("bad shape ", o.shapes[k].value);
            goto done;
        }
        if ((status = nodraSetInputBlobShapeND(net, dims, (unsigned)rank, b->blob)) != 0) {
            fprintf(stderr, "nodra_run: --shape of %s\n", b->name);
            fail(net, "nodraSetInputBlobShapeND", status);
            goto done;
        }
    }
    for (k = 0; k < o.input_count; ++k) {
        Binding* b = named_input(inputs, input_count, &o.inputs[k], "--input");
        if (!b) goto done;
        /* Only the path is noted here. When several options name the same input, the last one
           wins. */
        b->file = o.inputs[k].value;
    }
    for (i = 0; i < input_count; ++i) {
        /* The --shape settings are in force by now, so a dimension given there is no longer open
           and a file has nothing left to settle. If shape_from_file does set a shape, the second
           read_shape brings it into the binding. */
        if (read_shape(net, &inputs[i]) != 0) goto done;
        if (inputs[i].file && has_dynamic_dim(&inputs[i])) {
            if (shape_from_file(net, &inputs[i]) != 0 || read_shape(net, &inputs[i]) != 0)
                goto done;
        }
    }
    /* Output shapes can depend on the input shapes, so they are read only after all inputs have
       been dealt with. */
    for (i = 0; i < output_count; ++i)
        if (read_shape(net, &outputs[i]) != 0) goto done;

    if (o.info) {
        char* summary = read_summary(net);
        /* The summary is read once for all blobs. The final 0 asks for the element type only,
           which keeps the shapes read above. */
        for (i = 0; i < input_count; ++i) summary_blob(net, summary, &inputs[i], 0);
        for (i = 0; i < output_count; ++i) summary_blob(net, summary, &outputs[i], 0);
        free(summary);
        print_info(inputs, input_count, outputs, output_count);
        result = 0;
        goto done;
    }

    /* Every input settled, read or filled. */
    random_state = 0x9E3779B97F4A7C15ull ^ (unsigned long long)o.seed;
    for (i = 0; i < input_count; ++i) {
        Binding* b = &inputs[i];
        if (has_dynamic_dim(b)) {
            fprintf(stderr, "nodra_run: input %s has the dynamic shape ", b->name);
            print_dims(stderr, b);
            fprintf(stderr, ": give it with --shape %s=D1,D2,... or an --input file\n", b->name);
            goto done;
        }
        b->count = element_count(b->dims, b->rank);
        /* element_count gives 0 both for an empty shape and for one beyond 32 bits, hence the
           double wording of the message. */
        if (b->count == 0) {
            fprintf(stderr, "nodra_run: input %s is empty or too large\n", b->name);
            goto done;
        }
        if (!(b->data = (float*)malloc((size_t)b->count * sizeof(float)))) {
            fprintf(stderr, "nodra_run: out of memory\n");
            goto done;
        }
        if (b->file) {
            if (read_values(b->file, b->data, b->count) != 0) goto done;
        } else {
            fill_values(&o, b->data, b->count, &random_state);
        }
        printf("input %s ", b->name);
        print_dims(stdout, b);
        printf("%s\n", b->file ? "" : (o.fill == FILL_RANDOM     ? " (random)"
                                       : o.fill == FILL_CONSTANT ? " (constant)"
                                                                 : " (pattern)"));
    }

    /* Warm-up runs (which also settle every buffer), then the timed ones. The first
       prediction plans the network; --warmup-time counts from its end. */
    {
        double first_end = 0.0;
        /* Both conditions must be met before the loop ends. With a count of 0 and a time of 100
           ms, the first prediction runs because warmups is 0, and more follow until 100 ms have
           passed since its end. The defaults of 1 and 0 give exactly one prediction. */
        while (warmups < o.warmup ||
               (o.warmup_ms > 0 &&
                (warmups == 0 || (seconds_now() - first_end) * 1000.0 < (double)o.warmup_ms))) {
            if (predict(net, inputs, input_count) != 0 ||
                read_outputs(net, outputs, output_count) != 0)
                goto done;
            if (warmups++ == 0) {
                first_end = seconds_now();
                first_mb = status_mb("VmRSS:");
            }
        }
    }
    if (!(times = (double*)malloc((size_t)o.iterations * sizeof(double)))) goto done;
    /* Profiling from here: the profile covers the timed runs only. */
    if (o.profile && (status = nodraSetProfileMode(net, 1)) != 0) {
        fail(net, "nodraSetProfileMode", status);
        goto done;
    }
    for (k = 0; k < o.iterations; ++k) {
        /* The measured span covers setting the inputs, the run and reading the outputs. The memory
           reading further down comes after the time is stored, so it adds nothing to it. */
        const double start = seconds_now();
        if (predict(net, inputs, input_count) != 0 || read_outputs(net, outputs, output_count) != 0)
            goto done;
        times[k] = (seconds_now() - start) * 1000.0;
        /* first_mb is still negative here when no warm-up ran, and then the first timed prediction
           is the first of all. */
        if (o.memory && first_mb < 0.0) first_mb = status_mb("VmRSS:"); /* no warm-up */
    }

    /* The outputs of the last timed prediction. */
    for (i = 0; i < output_count; ++i) {
        /* The bindings still hold what read_outputs stored last, so no further call to the library
           is needed here. */
        Binding* b = &outputs[i];
        printf("output %s ", b->name);
        print_dims(stdout, b);
        printf("\n");
        print_top(b, o.top);
        if (o.output_dir) {
            if (make_directories(o.output_dir) != 0) {
                fprintf(stderr, "nodra_run: cannot create %s\n", o.output_dir);
                goto done;
            }
            if (write_output(o.output_dir, b) != 0) goto done;
        }
    }

    /* The order of the runs is lost here. The first, middle and last entries used below depend on
       the sorted order. */
    qsort(times, (size_t)o.iterations, sizeof(double), compare_doubles);
    {
        const long n = o.iterations;
        /* An even number of runs has no middle one, so 10 runs average the entries 4 and 5. */
        const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2.0;
        /* Integer arithmetic rounds up: 10 runs give 99 / 10 - 1 = 8, the ninth smallest time, and
           a single run gives 18 / 10 - 1 = 0. */
        const long p90 = (9 * n + 9) / 10 - 1; /* nearest rank: ceil(0.9 n) - 1 */
        printf("time per prediction [ms]: min %.3f  median %.3f  p90 %.3f  max %.3f\n", times[0],
               median, times[p90], times[n - 1]);
        printf("  (%ld timed runs after %ld warm-up, threads: ", n, warmups);
        if (o.threads == 0) {
            printf("one per logical processor)\n");
        } else {
            printf("%ld)\n", o.threads);
        }
    }
    if (o.memory)
        printf(
            "resident memory [MB]: after open %.1f  after the first prediction %.1f  peak %.1f\n",
            open_mb, first_mb, status_mb("VmHWM:"));
    if (o.profile) {
        /* Read after the timed runs, so that the text includes what profiling recorded during
           them. */
        if (!(summary = read_summary(net))) goto done;
        print_profile(summary);
    }
    result = 0;

/* Every exit after the parsing comes through here, also those from before the network or the lists
   exist. The counts and pointers start at 0 or NULL, which lets each release below run on whatever
   was reached. */
done:
    for (k = 0; k < o.input_count; ++k) free(o.inputs[k].name);
    for (k = 0; k < o.shape_count; ++k) free(o.shapes[k].name);
    free_bindings(inputs, input_count);
    free_bindings(outputs, output_count);
    free(times);
    free(summary);
    if (net) nodraDestroy(net);
    return result;
}
