// Range benchmark, the Lucene side: bench_range (bench_range.cc) writes the
// values and the ranges, starts this harness and reads its answers.
//
//   java -cp lucene-core.jar:CLASSES LuceneRangeBench WORK ROUNDS
//
// WORK/values.bin: u64 LE n, then n records of u64 LE u, u64 LE ts, f64 LE f.
// WORK/ranges.txt: one range a line, "MEASURE FIELD LO HI" (u and ts as
// integers, f as a double). Indexes u and ts as LongPoint and f as
// DoublePoint, one thread, a 256 MB RAM buffer, no compound files, merged to
// one segment; searches with no query cache. Every range is counted
// (IndexSearcher.count) and searched for its top 10 (IndexSearcher.search),
// ROUNDS times after one warming round. Prints one line per range and
// operation: "MEASURE OP COUNT MICROS..." with one time per round.

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

import org.apache.lucene.document.Document;
import org.apache.lucene.document.DoublePoint;
import org.apache.lucene.document.LongPoint;
import org.apache.lucene.index.DirectoryReader;
import org.apache.lucene.index.IndexWriter;
import org.apache.lucene.index.IndexWriterConfig;
import org.apache.lucene.search.IndexSearcher;
import org.apache.lucene.search.Query;
import org.apache.lucene.search.TopDocs;
import org.apache.lucene.store.Directory;
import org.apache.lucene.store.FSDirectory;

public final class LuceneRangeBench {
  static Query query(String field, String lo, String hi) {
    if (field.equals("f")) return DoublePoint.newRangeQuery("f", Double.parseDouble(lo), Double.parseDouble(hi));
    return LongPoint.newRangeQuery(field, Long.parseLong(lo), Long.parseLong(hi));
  }

  public static void main(String[] args) throws IOException {
    if (args.length != 2) {
      System.err.println("usage: LuceneRangeBench WORK ROUNDS (normally run by bench_range)");
      System.exit(2);
    }
    Path work = Paths.get(args[0]);
    int rounds = Integer.parseInt(args[1]);
    ByteBuffer values = ByteBuffer.wrap(Files.readAllBytes(work.resolve("values.bin"))).order(ByteOrder.LITTLE_ENDIAN);
    long n = values.getLong();
    Path folder = work.resolve("lucene");
    try (Directory dir = FSDirectory.open(folder)) {
      IndexWriterConfig config = new IndexWriterConfig();
      config.setRAMBufferSizeMB(256);
      config.setUseCompoundFile(false);
      config.setOpenMode(IndexWriterConfig.OpenMode.CREATE);
      try (IndexWriter writer = new IndexWriter(dir, config)) {
        for (long i = 0; i < n; ++i) {
          Document doc = new Document();
          doc.add(new LongPoint("u", values.getLong()));
          doc.add(new LongPoint("ts", values.getLong()));
          doc.add(new DoublePoint("f", values.getDouble()));
          writer.addDocument(doc);
        }
        writer.forceMerge(1);
        writer.commit();
      }
      List<String[]> ranges = new ArrayList<>();
      for (String line : Files.readAllLines(work.resolve("ranges.txt"))) {
        if (!line.isEmpty()) ranges.add(line.split(" "));
      }
      try (DirectoryReader reader = DirectoryReader.open(dir)) {
        IndexSearcher searcher = new IndexSearcher(reader);
        searcher.setQueryCache(null);
        StringBuilder out = new StringBuilder();
        for (int op = 0; op < 2; ++op) {
          long[][] micros = new long[ranges.size()][rounds];
          long[] counts = new long[ranges.size()];
          for (int round = -1; round < rounds; ++round) {
            for (int i = 0; i < ranges.size(); ++i) {
              String[] r = ranges.get(i);
              long t0 = System.nanoTime();
              Query q = query(r[1], r[2], r[3]);
              long c;
              if (op == 0) {
                c = searcher.count(q);
              } else {
                TopDocs top = searcher.search(q, 10);
                c = top.scoreDocs.length;
              }
              long t = (System.nanoTime() - t0) / 1000;
              if (round >= 0) micros[i][round] = t;
              counts[i] = c;
            }
          }
          for (int i = 0; i < ranges.size(); ++i) {
            out.append(ranges.get(i)[0]).append(op == 0 ? " count " : " top10 ").append(counts[i]);
            for (long t : micros[i]) out.append(' ').append(t);
            out.append('\n');
          }
        }
        System.out.print(out);
      }
    }
  }
}
