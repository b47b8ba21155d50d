# Per-call cost against store size: the store lookup and a plain read of the same file.
# gnuplot -e "data='build/bench/store.dat'; out='bench/store_lookup.png'" bench/store_lookup.gp
set terminal pngcairo size 800,500 noenhanced
set output out
set title "One lookup through the store file against reading the file"
set xlabel "keys in the store file"
set ylabel "microseconds per call"
set logscale xy
set grid
set key top left
plot data using 1:3 with linespoints lw 2 pt 7 title "HoleVerbindung over the store file", \
     data using 1:4 with linespoints lw 2 pt 5 title "plain read of the file"
