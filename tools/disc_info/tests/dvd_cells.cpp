// The cells of every title of a DVD as libdvdread reads them, one line per title in title-set
// order: "vts V ttn N chapters C chain P cells F-L,F-L,... [chain P cells ...]", a new chain group
// whenever the chapter's program chain changes.
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  dvd_reader_t* dvd = DVDOpen(argv[1]);
  if (!dvd) return 1;
  ifo_handle_t* vmg = ifoOpen(dvd, 0);
  if (!vmg) return 1;
  int sets = vmg->vmgi_mat->vmg_nr_of_title_sets;
  for (int vts = 1; vts <= sets; ++vts) {
    ifo_handle_t* ifo = ifoOpen(dvd, vts);
    if (!ifo) return 1;
    for (int t = 0; t < ifo->vts_ptt_srpt->nr_of_srpts; ++t) {
      const ttu_t* title = &ifo->vts_ptt_srpt->title[t];
      printf("vts %d ttn %d chapters %d", vts, t + 1, title->nr_of_ptts);
      int previous = 0;
      for (int c = 0; c < title->nr_of_ptts; ++c) {
        int pgcn = title->ptt[c].pgcn;
        if (pgcn == previous) continue;
        previous = pgcn;
        const pgc_t* pgc = ifo->vts_pgcit->pgci_srp[pgcn - 1].pgc;
        printf(" chain %d cells", pgcn);
        for (int cell = 0; cell < pgc->nr_of_cells; ++cell)
          printf("%s%u-%u", cell ? "," : " ", pgc->cell_playback[cell].first_sector,
                 pgc->cell_playback[cell].last_sector);
      }
      printf("\n");
    }
    ifoClose(ifo);
  }
  ifoClose(vmg);
  DVDClose(dvd);
  return 0;
}
