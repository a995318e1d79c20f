// Path tests shared by the managers.
#pragma once

// 1 when path exists after following symbolic links and is a regular file.
int path_is_valid_file(const char *path);
// 1 when path exists after following symbolic links and is a directory.
int path_is_valid_dir(const char *path);
