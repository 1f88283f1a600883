// Boolean search benchmark, the Lucene side: the same corpus, queries and
// commands as bench_search (see bench_search.cc), driven by bench_search.py.
//
//   java -cp lucene-core.jar:CLASSES LuceneSearchBench WORK
//
// Indexes one field with frequencies and norms, no positions, no stored
// fields (what zelkor records), one thread, a 64,000,000-byte RAM buffer (the
// memory budget zelkor's writer gets: the corpus fits in one segment),
// no merging, no compound files, one commit; searches with BM25 at k1 1.2 and
// b 0.75, no query cache, top 10 through IndexSearcher.search. StandardAnalyzer
// (no stop words in 8.x) splits and lowercases this corpus as "default" does.
// A query's time includes building its query.

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.Locale;
import java.util.stream.Stream;

import org.apache.lucene.analysis.standard.StandardAnalyzer;
import org.apache.lucene.document.Document;
import org.apache.lucene.document.Field;
import org.apache.lucene.document.FieldType;
import org.apache.lucene.index.DirectoryReader;
import org.apache.lucene.index.IndexOptions;
import org.apache.lucene.index.IndexWriter;
import org.apache.lucene.index.IndexWriterConfig;
import org.apache.lucene.index.NoMergePolicy;
import org.apache.lucene.index.Term;
import org.apache.lucene.search.BooleanClause;
import org.apache.lucene.search.BooleanQuery;
import org.apache.lucene.search.IndexSearcher;
import org.apache.lucene.search.Query;
import org.apache.lucene.search.ScoreDoc;
import org.apache.lucene.search.TermQuery;
import org.apache.lucene.search.TopDocs;
import org.apache.lucene.search.similarities.BM25Similarity;
import org.apache.lucene.store.Directory;
import org.apache.lucene.store.FSDirectory;

public final class LuceneSearchBench {
  static final int QUERIES = 1000;
  static final int[] LENGTHS = {1, 2, 4};
  static final double BUDGET_MB = 64_000_000.0 / (1024 * 1024);

  final Path folder;
  final List<String> docs;
  final List<String> queries;
  DirectoryReader reader;
  IndexSearcher searcher;

  LuceneSearchBench(Path work) throws IOException {
    folder = work.resolve("lucene-index");
    docs = Files.readAllLines(work.resolve("corpus.txt"), StandardCharsets.UTF_8);
    queries = Files.readAllLines(work.resolve("queries.txt"), StandardCharsets.UTF_8);
  }

  static void removeAll(Path p) throws IOException {
    if (!Files.exists(p)) return;
    try (Stream<Path> walk = Files.walk(p)) {
      for (Path q : (Iterable<Path>) walk.sorted(Comparator.reverseOrder())::iterator) Files.delete(q);
    }
  }

  static long folderBytes(Path p) throws IOException {
    try (Stream<Path> walk = Files.walk(p)) {
      return walk.filter(Files::isRegularFile).mapToLong(q -> q.toFile().length()).sum();
    }
  }

  String index() throws IOException {
    close();
    removeAll(folder);
    long t0 = System.nanoTime();
    IndexWriterConfig config = new IndexWriterConfig(new StandardAnalyzer())
        .setOpenMode(IndexWriterConfig.OpenMode.CREATE)
        .setRAMBufferSizeMB(BUDGET_MB)
        .setMergePolicy(NoMergePolicy.INSTANCE)
        .setUseCompoundFile(false)
        .setSimilarity(new BM25Similarity(1.2f, 0.75f));
    FieldType type = new FieldType();
    type.setIndexOptions(IndexOptions.DOCS_AND_FREQS);
    type.setTokenized(true);
    type.setStored(false);
    type.freeze();
    try (Directory dir = FSDirectory.open(folder); IndexWriter writer = new IndexWriter(dir, config)) {
      Field body = new Field("body", "", type);
      Document doc = new Document();
      doc.add(body);
      for (String text : docs) {
        body.setStringValue(text);
        writer.addDocument(doc);
      }
      writer.commit();
    }
    double secs = (System.nanoTime() - t0) / 1e9;
    return String.format(Locale.ROOT, "{\"docs_per_sec\": %.1f, \"bytes_per_doc\": %.2f}", docs.size() / secs,
        (double) folderBytes(folder) / docs.size());
  }

  void open() throws IOException {
    close();
    reader = DirectoryReader.open(FSDirectory.open(folder));
    searcher = new IndexSearcher(reader);
    searcher.setSimilarity(new BM25Similarity(1.2f, 0.75f));
    searcher.setQueryCache(null);
  }

  void close() throws IOException {
    if (reader != null) reader.close();
    reader = null;
    searcher = null;
  }

  // Document numbers are corpus line numbers: one thread adds in order and
  // no merge reorders segments.
  int[] top10(String line, boolean all) throws IOException {
    BooleanQuery.Builder b = new BooleanQuery.Builder();
    for (String w : line.split(" ")) {
      b.add(new TermQuery(new Term("body", w)), all ? BooleanClause.Occur.MUST : BooleanClause.Occur.SHOULD);
    }
    Query q = b.build();
    TopDocs top = searcher.search(q, 10);
    int[] out = new int[top.scoreDocs.length];
    for (int i = 0; i < out.length; ++i) out[i] = top.scoreDocs[i].doc;
    return out;
  }

  static double percentile(double[] v, double p) {
    double[] s = v.clone();
    Arrays.sort(s);
    return s[Math.min(s.length - 1, (int) (p * s.length))];
  }

  String search() throws IOException {
    open();
    StringBuilder out = new StringBuilder("{");
    for (boolean all : new boolean[] {false, true}) {
      for (int li = 0; li < LENGTHS.length; ++li) {
        double[] lat = new double[QUERIES];
        for (int q = 0; q < QUERIES; ++q) {
          String line = queries.get(li * QUERIES + q);
          long t0 = System.nanoTime();
          int[] hits = top10(line, all);
          lat[q] = (System.nanoTime() - t0) / 1e3;
          if (hits.length > 10) throw new IllegalStateException("more than 10 hits");
        }
        if (out.length() > 1) out.append(", ");
        out.append(String.format(Locale.ROOT, "\"%s %d\": [%.3f, %.3f]", all ? "AND" : "OR", LENGTHS[li], percentile(lat, 0.50),
            percentile(lat, 0.99)));
      }
    }
    return out.append("}").toString();
  }

  String writeTop10(String path) throws IOException {
    if (searcher == null) open();
    try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(Paths.get(path), StandardCharsets.UTF_8))) {
      for (boolean all : new boolean[] {false, true}) {
        for (String q : queries) {
          int[] hits = top10(q, all);
          StringBuilder line = new StringBuilder();
          for (int i = 0; i < hits.length; ++i) line.append(i > 0 ? " " : "").append(hits[i]);
          out.println(line);
        }
      }
    }
    return "{}";
  }

  public static void main(String[] args) throws IOException {
    if (args.length != 1) {
      System.err.println("usage: LuceneSearchBench WORK (normally run by bench_search.py)");
      System.exit(2);
    }
    LuceneSearchBench bench = new LuceneSearchBench(Paths.get(args[0]));
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    for (String line; (line = in.readLine()) != null;) {
      String reply;
      if (line.equals("index")) {
        reply = bench.index();
      } else if (line.equals("search")) {
        reply = bench.search();
      } else if (line.startsWith("top10 ")) {
        reply = bench.writeTop10(line.substring(6));
      } else {
        System.err.println("LuceneSearchBench: unknown command: " + line);
        System.exit(1);
        return;
      }
      System.out.println(reply);
      System.out.flush();
    }
    bench.close();
  }
}
