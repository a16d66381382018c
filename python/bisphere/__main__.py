"""python3 -m bisphere: says where the commands are."""
import sys

sys.stderr.write("python3 -m bisphere.cluster stitch ... stitches over a Dask cluster; "
                 "'bisphere' is the command-line tool\n")
sys.exit(2)
