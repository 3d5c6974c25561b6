// Outside bytes into the ZMODEM engine's readers: the header reader, the data-subpacket
// reader and the receiver's parsing of the file information of a ZFILE. The line reader
// takes its bytes from memory. The first byte chooses the reader's settings.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/Grundkit/src/other/zmodem/libzmodem/log.h"
#include "lib/Grundkit/src/other/zmodem/libzmodem/lrz.h"
#include "lib/Grundkit/src/other/zmodem/libzmodem/zm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (log_set_quiet(1), true);
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    zm_t* zm = zm_init(-1, 128, 256, 0, 10, 0, (mode >> 1) % 3, 2400, mode & 1, 1400);
    if (!zm) return 0;
    zreadline_set_source(zm->zr, data + 1, size - 1);

    std::vector<char> buf(8192 + 2);
    for (int frames = 0; frames < 64; ++frames) {
        uint32_t pos = 0;
        int type = zm_get_header(zm, &pos);
        if (type == ZM_TIMEOUT) break;
        if (type < 0 || type > 0xff) continue;
        size_t n = 0;
        int end = zm_receive_data(zm, buf.data(), 8192, &n);
        if (type == ZFILE && end >= GOTCRCE && end <= GOTCRCW) {
            rz_file_info info;
            const char* dir = (mode & 8) ? nullptr : "/nonexistent-store";
            if (rz_parse_file_info(dir, buf.data(), n, zm->rx_header[ZF0], &info) == 0) {
                rz_path_refused(info.name, info.local_path);
                rz_file_info_free(&info);
            }
        }
        if (end == ZM_TIMEOUT) break;
    }
    zm_deinit(zm);
    return 0;
}
